// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a child process whose standard output and standard error are drained by
// threads (so the child never blocks on a full pipe), with waits on output lines and on its
// exit that have time limits, and safe signalling (never a recycled pid).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hardenix::support {

// A Unix user a child process runs as, with no supplementary groups.
struct User {
  uid_t uid;
  gid_t gid;
};

class Process {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program path (no PATH search)
    std::vector<std::string> env;   // the child's whole environment, "NAME=value" entries
    // Runs in the child after fork, before exec. Returns nullptr on success or the name of the
    // failed step with errno set. It must only make system calls (no allocation, no locks).
    std::function<const char*()> childSetup;
    // The user the child becomes after childSetup (failed steps: "setgroups", "setgid",
    // "setuid"). A compiled program is opened before the switch and executed through that
    // descriptor, so the user needs no access to the folders on its path (a build in a folder
    // only root can enter); a script is executed by its path.
    std::optional<User> user = std::nullopt;
    // The child's standard input (the caller keeps and closes it); /dev/null when negative.
    int stdinFd = -1;
  };

  // Starts the child. The child is killed when the thread that started it ends (so that
  // nothing outlives a crashed test): start processes from the test's own thread, or from a
  // thread that lives as long as they should. On failure (fork, childSetup or exec) returns nullptr
  // and puts
  // "<step>: <system error text>" into *error.
  static std::unique_ptr<Process> Start(Options options, std::string* error);
  // Like Start, but a failure aborts the test binary.
  static std::unique_ptr<Process> StartOrDie(Options options);

  // Kills the child with SIGKILL when it still runs, reaps it and joins the drain threads.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // True when standard output holds a complete line equal to `line` (without its "\n").
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout);
  // True when `text` appears anywhere in standard output / standard error.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForErrors(const std::string& text, std::chrono::milliseconds timeout);
  // The exit status (128 + signal number when killed by a signal) once the child has ended
  // (then up to 2 s more for its streams to close); nullopt when the timeout passed first.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running() const;
  // Sends sig while the child is not yet reaped; returns false when it has already ended.
  bool Signal(int sig);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;
  void Launch(int outFd, int errFd);
  void Drain(int fd, std::string* sink);
  void Reap();
  template <typename Ready>
  bool WaitUntil(std::chrono::milliseconds timeout, Ready ready);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  int openStreams_ = 2;
  std::optional<int> status_;  // set, under mu_, just before the child is reaped
  std::vector<std::thread> threads_;
};

// This process's ThreadSanitizer settings as environment entries ("TSAN_OPTIONS=..."; none
// when it has none), for programs started with an environment of their own: in a
// ThreadSanitizer build they are checked the same way as the test.
std::vector<std::string> TsanOptions();

}  // namespace hardenix::support
