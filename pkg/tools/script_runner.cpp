// SPDX-License-Identifier: LGPL-2.1-or-later
// Running the hardening script (posix_spawn with an output pipe, a password pipe and a pidfd)
// and its result-code table.
#include "pkg/tools/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "pkg/tools/bus_text.h"
#include "pkg/tools/log.h"
#include "pkg/tools/state_file.h"
#include "pkg/tools/wire_errors.h"

extern char** environ;

namespace tools {
namespace {

// Longer than every code in the table: a code this long matches no row.
constexpr size_t kCodeLimit = 6;

// Run by "/bin/bash -c" with the script path as $0 and the action and flag words as $1 and $2:
// reads the three passwords, each ending in a NUL byte, from descriptor 3 (IFS empty and -r:
// byte for byte), closes it, makes them $3..$5 and sources the script.
constexpr char kPrologue[] =
    "IFS= read -r -d '' hx_p1 <&3 && IFS= read -r -d '' hx_p2 <&3 &&"
    " IFS= read -r -d '' hx_p3 <&3 || exit 126; exec 3<&-;"
    " set -- \"$1\" \"$2\" \"$hx_p1\" \"$hx_p2\" \"$hx_p3\"; unset hx_p1 hx_p2 hx_p3;"
    " . \"$0\"";
constexpr int kPasswordFd = 3;

// The format with its one "%s" replaced by `value`.
std::string fillIn(std::string_view format, std::string_view value) {
  const size_t at = format.find("%s");
  std::string text;
  text.reserve(format.size() + value.size());
  text.append(format.substr(0, at)).append(value).append(format.substr(at + 2));
  return text;
}

// Closes the descriptor when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { Close(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() { Reset(-1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  OwnedFd read, write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return true;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The output as kept: whole up to kOutputCap bytes, else its head; plus the byte count and
// the output's first non-newline bytes, enough to look its result code up.
class OutputCapture {
 public:
  void Append(std::string_view chunk) {
    total_ += chunk.size();
    if (head_.size() < kOutputCap) {
      head_.append(chunk.substr(0, kOutputCap - head_.size()));
    }
    for (char c : chunk) {
      if (code_.size() >= kCodeLimit) break;
      if (c != '\n') code_ += c;
    }
  }
  size_t Total() const { return total_; }
  // The output with every newline removed (cut after kCodeLimit bytes).
  const std::string& Code() const { return code_; }
  // The output itself, or its head and a note on how long it was.
  std::string TakeText() {
    if (total_ > kOutputCap) {
      head_ += "\n[output cut: " + std::to_string(total_) + " bytes, only the first " +
               std::to_string(kOutputCap) + " kept]\n";
    }
    return std::move(head_);
  }

 private:
  std::string head_;
  std::string code_;
  size_t total_ = 0;
};

// The passwords as the prologue reads them, written to the password pipe as it takes them and
// wiped as soon as they are written or the run ends.
class PasswordFeed {
 public:
  PasswordFeed(const std::string& a, const std::string& b, const std::string& c) {
    data_.reserve(a.size() + b.size() + c.size() + 3);  // no reallocation leaves a copy behind
    for (const std::string* p : {&a, &b, &c}) data_.append(*p).push_back('\0');
  }
  ~PasswordFeed() { Wipe(); }
  PasswordFeed(const PasswordFeed&) = delete;
  PasswordFeed& operator=(const PasswordFeed&) = delete;

  bool Done() const { return written_ == data_.size(); }
  // Writes what the pipe takes now; false when the reader is gone (nothing more will be read).
  bool WriteSome(int fd) {
    while (!Done()) {
      const ssize_t n = ::write(fd, data_.data() + written_, data_.size() - written_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      written_ += static_cast<size_t>(n);
    }
    Wipe();
    return true;
  }
  void Wipe() { explicit_bzero(data_.data(), data_.size()); }

 private:
  std::string data_;
  size_t written_ = 0;
};

// Keeps SIGPIPE from the calling thread while alive: a write to a pipe whose reader died then
// fails with EPIPE instead of ending the daemon. A SIGPIPE raised meanwhile is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (sigismember(&old_, SIGPIPE) == 0) {
      const timespec none{};
      while (::sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
};

// What a finished child tells: an empty failure text means exit status 0.
struct ChildRun {
  std::string failure;
  OutputCapture output;
};

std::string waitStatusFailure(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  const int sig = WTERMSIG(status);
  const char* description = sigdescr_np(sig);
  return "signal: " + (description ? std::string(description) : "signal " + std::to_string(sig));
}

// Reaps the child and describes how it ended (empty for exit status 0).
std::string reapChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return waitStatusFailure(status);
    if (errno != EINTR) return "wait: " + std::string(std::strerror(errno));
  }
}

// Reads what the pipe holds now, at most `limit` bytes; false at end of file or on an error.
bool readAvailable(int fd, OutputCapture& output, size_t limit) {
  std::array<char, 65536> buffer;
  while (limit > 0) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    output.Append(std::string_view(buffer.data(), static_cast<size_t>(n)));
    limit -= static_cast<size_t>(n);
  }
  return true;
}

// The bytes waiting in the pipe right now.
size_t bytesWaiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

// Feeds the passwords and collects the output until the child itself has exited, then takes
// what is already in the pipe. Without a pidfd (the child was reaped by the kernel before it
// could be opened) it reads to the end of the output instead.
void collect(OwnedFd& output, OwnedFd& passwords, PasswordFeed& feed, const OwnedFd& pidfd,
             OutputCapture& out) {
  setNonBlocking(output.get());
  setNonBlocking(passwords.get());
  for (;;) {
    if (passwords.open() && feed.Done()) passwords.Close();
    std::array<pollfd, 3> fds = {
        {{output.get(), POLLIN, 0}, {passwords.get(), POLLOUT, 0}, {pidfd.get(), POLLIN, 0}}};
    if (!output.open() && !pidfd.open()) return;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 && !feed.WriteSome(passwords.get())) passwords.Close();
    if (fds[2].revents != 0) {
      if (output.open()) (void)readAvailable(output.get(), out, bytesWaiting(output.get()));
      return;
    }
    // A bounded read, so that the exit of the script is seen even while a child writes on.
    if (fds[0].revents != 0 && !readAvailable(output.get(), out, kOutputCap)) output.Close();
  }
}

// Child set-up: stdin from /dev/null, stdout and stderr into the output pipe, the password
// pipe on descriptor 3, nothing else inherited.
void prepareFileActions(posix_spawn_file_actions_t& actions, int outputWriteEnd,
                        int passwordReadEnd) {
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputWriteEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWriteEnd, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, passwordReadEnd, kPasswordFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kPasswordFd + 1);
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

int spawn(const std::vector<const char*>& args, int outputWriteEnd, int passwordReadEnd,
          pid_t& pid) {
  std::vector<char*> argv;
  for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  prepareFileActions(actions, outputWriteEnd, passwordReadEnd);
  prepareAttributes(attributes);
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Runs args[0] with the given arguments, feeds it the passwords and collects its output.
ChildRun runChild(const std::vector<const char*>& args, PasswordFeed& feed) {
  ChildRun run;
  Pipe output, passwords;
  if (!makePipe(output) || !makePipe(passwords)) {
    run.failure = "pipe: " + std::string(std::strerror(errno));
    return run;
  }
  pid_t pid = -1;
  const int rc = spawn(args, output.write.get(), passwords.read.get(), pid);
  output.write.Close();
  passwords.read.Close();
  if (rc != 0) {
    run.failure = "start " + std::string(args[0]) + ": " + std::strerror(rc);
    return run;
  }
  const OwnedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  {
    const SigpipeBlock noSigpipe;
    collect(output.read, passwords.write, feed, pidfd, run.output);
    passwords.write.Close();
  }
  feed.Wipe();
  output.read.Close();
  run.failure = reapChild(pid);
  return run;
}

// The result of an exit-status-0 run: `text` is the output as kept, `code` the output without
// its newlines.
bus::MaybeErr mapResult(const std::string& text, std::string_view code) {
  HXLOG("error code:", text);
  const auto row = std::ranges::find(wire::kScriptResults, code, &wire::ScriptResultText::code);
  const std::string_view format =
      row == wire::kScriptResults.end() ? wire::kUnknownScriptResult : row->format;
  if (format.empty()) return std::nullopt;
  return bus::Err::Msg(fillIn(format, BusSafeText(text)));
}

}  // namespace

std::string ScriptResult::OutputForLaterRecord() const {
  if (!OutputCut()) return output;
  return "[output of " + std::to_string(outputBytes) + " bytes, cut; logged once, above]";
}

bus::MaybeErr errorHandler(const std::string& output) {
  std::string code = output;
  code.erase(std::remove(code.begin(), code.end(), '\n'), code.end());
  return mapResult(output, code);
}

ScriptResult RunConfigureScript(const Paths& paths, bool enable, bool deleteadm,
                                const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                                const std::string& audadmpasswd, bool writeState) {
  if (writeState) {
    if (bus::MaybeErr err =
            ModifyEnhanceStatus(paths.stateFile, enable ? kStateOpening : kStateClosing)) {
      return {std::move(err), "", 0};
    }
  }
  PasswordFeed feed(sysadmpasswd, secuadmpasswd, audadmpasswd);
  ChildRun run = runChild({paths.shell.c_str(), "-c", kPrologue, paths.script.c_str(),
                           enable ? "enable" : "disable", deleteadm ? "true" : "false"},
                          feed);
  const size_t bytes = run.output.Total();
  const std::string code = run.output.Code();
  std::string output = run.output.TakeText();
  if (run.failure.empty()) {
    bus::MaybeErr error = mapResult(output, code);
    return {std::move(error), std::move(output), bytes};
  }
  HXLOG("error is: \"", run.failure, "\", stderr out is: \"", output, "\"");
  bus::Err error = bus::Err::Msg(wire::ScriptFailed(run.failure, BusSafeText(output)));
  return {std::move(error), std::move(output), bytes};
}

}  // namespace tools
