// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: run a command line (no shell) to completion and capture what it printed,
// e.g. busctl or gdbus calls against a private bus.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hardenix::support {

struct CommandResult {
  int status = -1;     // exit status, 128 + signal number when killed, -1 when not started
  std::string output;  // standard output
  std::string errors;  // standard error, or why the command could not start
};

// Runs argv[0] (searched in PATH when it has no "/") with the given arguments and extra
// "NAME=value" environment entries added to the current environment.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});
// The same as uid/gid with no supplementary groups (needs root; a failed switch is reported
// in errors, with status -1).
CommandResult RunCommandAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv = {});

}  // namespace hardenix::support
