// SPDX-License-Identifier: LGPL-2.1-or-later
// Starting and stopping pkttyagent around a call.
#include "hardenixctl/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace hardenix::ctl {
namespace {

// Waits until the write end of `fd`'s pipe is closed (or written to): the agent is then
// registered, or it has ended.
void waitForNotify(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

PolkitAgent::PolkitAgent(const std::string& program) {
  int notify[2];
  if (pipe2(notify, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before fork: after it, only system calls.
  const std::vector<std::string> args = {
      program,     "--process", std::to_string(getpid()), "--notify-fd", std::to_string(notify[1]),
      "--fallback"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The agent ends with us, even when we are killed before the destructor runs.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
    // The notify end is the one descriptor of ours that the agent inherits.
    if (fcntl(notify[1], F_SETFD, 0) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  close(notify[1]);
  if (pid_ > 0) waitForNotify(notify[0]);
  close(notify[0]);
}

PolkitAgent::~PolkitAgent() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace hardenix::ctl
