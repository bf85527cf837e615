// SPDX-License-Identifier: LGPL-2.1-or-later
// Reliability test helper: what the kernel reports about a running process (its thread count
// and resident memory, now and at its peak, from /proc/<pid>/status, its open descriptors from
// /proc/<pid>/fd), for bounds on a daemon under load.
#pragma once

#include <sys/types.h>

#include <optional>

namespace hardenix::reliability {

// Memory bounds are for the plain build: under a sanitizer (the whole project is built with the
// same one) shadow memory multiplies a process's resident size, and AddressSanitizer's quarantine
// keeps freed memory resident, so growth says nothing about leaks there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define HARDENIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HARDENIX_SANITIZED 1
#endif
#endif
#ifdef HARDENIX_SANITIZED
inline constexpr bool kUnderSanitizer = true;
inline constexpr long kSanitizerMemoryFactor = 16;
#else
inline constexpr bool kUnderSanitizer = false;
inline constexpr long kSanitizerMemoryFactor = 1;
#endif

struct ProcStatus {
  long threads = 0;
  long rssKiB = 0;
  long peakRssKiB = 0;  // the highest resident size since the start or the last ResetPeakRss
  long fds = 0;
};

// nullopt once the process is gone.
std::optional<ProcStatus> ReadProcStatus(pid_t pid);
// Starts the process's peak resident size afresh from its present size; false when it could
// not (the process is gone).
bool ResetPeakRss(pid_t pid);

}  // namespace hardenix::reliability
