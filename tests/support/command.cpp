// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs short helper commands for tests, capturing both output streams.
#include "tests/support/command.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/process.h"

extern char** environ;

namespace hardenix::support {
namespace {

// The program's path: itself when it names a folder, else the first match in PATH.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

// Runs argv to its end, as `user` when one is given.
CommandResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                  std::optional<User> user) {
  Process::Options options;
  options.argv = argv;
  options.user = user;
  options.argv[0] = Resolve(argv[0]);
  for (char** e = environ; *e != nullptr; ++e) options.env.emplace_back(*e);
  options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
  CommandResult result;
  std::string error;
  auto process = Process::Start(std::move(options), &error);
  if (!process) {
    result.errors = error;
    return result;
  }
  result.status = process->WaitExit(std::chrono::hours(1)).value_or(-1);
  result.output = process->Stdout();
  result.errors = process->Stderr();
  return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv) {
  return Run(argv, extraEnv, {});
}

CommandResult RunCommandAs(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::vector<std::string>& extraEnv) {
  return Run(argv, extraEnv, User{uid, gid});
}

}  // namespace hardenix::support
