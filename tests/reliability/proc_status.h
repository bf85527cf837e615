// Reliability test helper: what the kernel reports about a running process (its thread count
// and resident memory from /proc/<pid>/status), for bounds on a daemon under load.
#pragma once

#include <sys/types.h>

#include <optional>

namespace reliability {

struct ProcStatus {
  long threads = 0;
  long rssKiB = 0;
};

// nullopt once the process is gone.
std::optional<ProcStatus> ReadProcStatus(pid_t pid);

}  // namespace reliability
