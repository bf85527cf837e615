// SPDX-License-Identifier: LGPL-2.1-or-later
// The bounds hardenix-daemon keeps against its callers. They are fixed when the program is
// linked, never read from a file, the environment or the bus: limits.cpp gives the daemon's
// values, and a test build of the daemon links a file of its own with bounds short enough to
// be waited out in a test.
#pragma once

#include <chrono>
#include <cstdint>

#include "daemon/object.h"

namespace hardenix::daemon {

// The log file's cap. A switch writes a dozen short records, so the log of years of normal
// use fits in it; a flood of refused calls (about 50 kB/s) fills it in minutes, and then costs
// no more than this file and the one rotated beside it, 16 MiB, until logrotate takes over.
inline constexpr uint64_t kLogCap = 8 * 1024 * 1024;

struct Limits {
  // The longest wait for the polkit authority's answer about one Enable call.
  std::chrono::nanoseconds authorityWait = daemon::kAuthorityWait;
  // The log file's size cap.
  uint64_t logCap = kLogCap;
};

// The bounds of this build.
const Limits& DaemonLimits();

}  // namespace hardenix::daemon
