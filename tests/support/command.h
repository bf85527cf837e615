// Test support: run a command line (no shell) to completion and capture what it printed,
// e.g. busctl or gdbus calls against a private bus.
#pragma once

#include <string>
#include <vector>

namespace support {

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal number when killed by a signal
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs argv[0] (searched in PATH) with the given arguments and extra "NAME=value" environment
// entries added to the current environment.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

// Decodes a waitpid status the same way CommandResult::status does.
int DecodeWaitStatus(int status);

}  // namespace support
