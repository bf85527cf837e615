// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting a run as the daemon's own child: posix_spawn with an input pipe, an output pipe and
// a pidfd that tells when the child has exited.
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "hardening/run_io.h"
#include "hardening/script_run.h"
#include "protocol/error_texts.h"

namespace hardenix::hardening {
namespace {

// Reaps the child and describes how it ended (empty for exit status 0).
std::string reapChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      return WIFEXITED(status) ? ExitedFailure(WEXITSTATUS(status))
                               : KilledFailure(WTERMSIG(status));
    }
    if (errno != EINTR) return "wait: " + std::string(std::strerror(errno));
  }
}

// Child set-up: stdin from the input pipe, stdout and stderr into the output pipe, the run's
// folder, nothing else inherited.
void prepareFileActions(posix_spawn_file_actions_t& actions, const ScriptRun& run, int inputReadEnd,
                        int outputWriteEnd) {
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputReadEnd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWriteEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWriteEnd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, run.workingDirectory.c_str());
}

// The child starts with default handlers and an empty mask, whatever the daemon ignores.
void prepareAttributes(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

int spawn(const ScriptRun& run, int inputReadEnd, int outputWriteEnd, pid_t& pid) {
  std::vector<char*> argv = pointersTo(run.argv);
  std::vector<char*> envp = pointersTo(run.environment);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  prepareFileActions(actions, run, inputReadEnd, outputWriteEnd);
  prepareAttributes(attributes);
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

class Local : public ScriptStarter {
 public:
  RunEnd Run(ScriptRun run) override {
    RunEnd end;
    Pipe input, output;
    if (!MakePipe(input) || !MakePipe(output)) {
      end.failure = protocol::Text(protocol::kScriptNoPipe, std::strerror(errno));
      return end;
    }
    pid_t pid = -1;
    const int rc = spawn(run, input.read.get(), output.write.get(), pid);
    input.read.Close();
    output.write.Close();
    if (rc != 0) {
      end.failure = protocol::Text(protocol::kScriptNotStarted, run.argv[0], std::strerror(rc));
      return end;
    }
    // Without a pidfd (the kernel reaped the child before it could be opened) the output is
    // read to its end instead.
    const os::OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    CollectRun(
        {input.write, output.read, pidfd.get()}, run.input, [] { return true; }, end.output);
    output.read.Close();
    end.failure = reapChild(pid);
    return end;
  }
};

}  // namespace

std::string ExitedFailure(int status) {
  return status == 0 ? std::string() : protocol::Text(protocol::kScriptExited, status);
}

std::string KilledFailure(int signo) {
  const char* description = sigdescr_np(signo);
  return protocol::Text(protocol::kScriptKilled,
                        description ? std::string(description) : "signal " + std::to_string(signo));
}

std::shared_ptr<ScriptStarter> LocalStarter() {
  return std::make_shared<Local>();
}

}  // namespace hardenix::hardening
