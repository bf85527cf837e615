// Reliability test helper: what the kernel reports about a running process (its thread count
// and resident memory from /proc/<pid>/status), for bounds on a daemon under load.
#pragma once

#include <sys/types.h>

#include <optional>

namespace reliability {

// Memory bounds are for the plain build: under a sanitizer (the whole project is built with the
// same one) shadow memory multiplies a process's resident size.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr long kSanitizerMemoryFactor = 16;
#else
inline constexpr long kSanitizerMemoryFactor = 1;
#endif

struct ProcStatus {
  long threads = 0;
  long rssKiB = 0;
};

// nullopt once the process is gone.
std::optional<ProcStatus> ReadProcStatus(pid_t pid);

}  // namespace reliability
