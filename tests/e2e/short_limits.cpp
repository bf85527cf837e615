// SPDX-License-Identifier: LGPL-2.1-or-later
// The bounds of the daemon the tests build as hardenix-daemon-short-limits: a wait for the
// authority and a log cap that a test can wait out, in place of limits.cpp's.
#include "daemon/limits.h"

namespace hardenix::daemon {

const Limits& DaemonLimits() {
  static const Limits limits{.authorityWait = std::chrono::seconds(3), .logCap = 64 * 1024};
  return limits;
}

}  // namespace hardenix::daemon
