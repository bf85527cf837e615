// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixed file-system locations of the hardening daemon, kept in one place.
//
// Every module that touches the state file, the label file, the hardening script or the shell
// reads its path from here, so that unit tests can point them at a temporary folder with
// SetPathsForTest before the code under test runs. The daemon never changes them.
#pragma once

#include <string>

namespace tools {

struct Paths {
  std::string stateFile = "/etc/hardenix/state/Enable";
  std::string labelFile = "/etc/hardenix/label/Labels";
  std::string script = "/etc/hardenix/script/hardenix.sh";
  std::string shell = "/bin/bash";
};

// The paths in force: the fixed ones unless a test replaced them.
const Paths& GetPaths();

// Test seam: replaces the paths for the rest of the process (or until the next call). Call it
// only while no other thread uses this module.
void SetPathsForTest(Paths paths);

}  // namespace tools
