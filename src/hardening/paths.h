// SPDX-License-Identifier: LGPL-2.1-or-later
// The file-system locations the hardening daemon works with.
//
// A default-made Paths holds the fixed locations the daemon uses. The daemon's entry point hands
// them to the hardening object, which hands each module the one it needs; tests hand in paths
// under a temporary folder instead. No module looks a location up by itself.
#pragma once

#include <string>

namespace hardenix::hardening {

struct Paths {
  std::string stateFile = "/etc/hardenix/state/Enable";
  std::string labelFile = "/etc/hardenix/label/Labels";
  std::string script = "/etc/hardenix/script/hardenix.sh";
  std::string shell = "/bin/bash";
};

}  // namespace hardenix::hardening
