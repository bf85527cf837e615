// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's own bounds, as limits.h sets them.
#include "daemon/limits.h"

namespace hardenix::daemon {

const Limits& DaemonLimits() {
  static const Limits limits;
  return limits;
}

}  // namespace hardenix::daemon
