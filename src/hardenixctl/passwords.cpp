// SPDX-License-Identifier: LGPL-2.1-or-later
// Password input: a terminal without echo, or one password per line from a pipe or file.
#include "hardenixctl/passwords.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "os/owned_fd.h"

namespace hardenix::ctl {
namespace {

constexpr const char* kPrompts[] = {
    "System administrator password: ",
    "Security administrator password: ",
    "Audit administrator password: ",
};
constexpr const char* kRoles[] = {"system", "security", "audit"};

// The terminal and settings to put back when a signal ends the program while echo is off.
int gQuietFd = -1;
termios gSaved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the terminal back and lets the signal do what it would have done.
void restoreAndRaise(int sig) {
  tcsetattr(gQuietFd, TCSANOW, &gSaved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Switches the terminal's echo off for its lifetime. Only ECHO is cleared, so the line is
// still edited and ended by the terminal as usual; Ctrl+C still ends the program, but with
// the terminal's echo back on.
class NoEcho {
 public:
  explicit NoEcho(int fd) {
    if (tcgetattr(fd, &gSaved) != 0) return;
    gQuietFd = fd;
    struct sigaction restore {};
    restore.sa_handler = restoreAndRaise;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &restore, &previous_[i]);
    }
    termios quiet = gSaved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;  // the user still sees the line end
    active_ = tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (gQuietFd < 0) return;
    if (active_) tcsetattr(gQuietFd, TCSANOW, &gSaved);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &previous_[i], nullptr);
    }
    gQuietFd = -1;
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  struct sigaction previous_[std::size(kEndingSignals)]{};
  bool active_ = false;
};

constexpr size_t kLineRoom = 1024;

// Appends `c`; when `line` is full, it moves to a buffer twice as large and the old one is
// erased.
void appendKeepingNoCopy(std::string& line, char c) {
  if (line.size() == line.capacity()) {
    std::string larger;
    larger.reserve(2 * line.capacity());
    larger.append(line);
    WipeString(line);
    line.swap(larger);
  }
  line.push_back(c);
}

std::optional<std::string> readSecret(int in, int promptFd, const char* prompt) {
  NoEcho quiet(in);
  (void)os::WriteAll(promptFd,
                     prompt);  // once the echo is off: what is typed after it stays unseen
  return ReadLine(in);
}

}  // namespace

std::optional<std::string> ReadLine(int in) {
  // Room for any real password from the start: a line that grows is copied, and the copy it
  // leaves behind would keep the text in freed memory. A longer one grows by wiped copies.
  std::string line;
  line.reserve(kLineRoom);
  bool any = false;
  bool failed = false;
  char c = 0;
  for (;;) {
    ssize_t n = read(in, &c, 1);  // byte by byte: nothing after the line is consumed
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    appendKeepingNoCopy(line, c);
  }
  explicit_bzero(&c, sizeof c);
  if (failed || !any) {
    WipeString(line);
    return std::nullopt;
  }
  return line;
}

namespace {

// Whether `in` holds anything more (consumes one byte of it).
bool moreInput(int in) {
  char c = 0;
  ssize_t n = 0;
  while ((n = read(in, &c, 1)) < 0 && errno == EINTR) {
  }
  explicit_bzero(&c, sizeof c);
  return n > 0;
}

}  // namespace

bus::Result<Passwords> ReadPasswords(int in, int promptFd) {
  const bool terminal = isatty(in);
  std::array<std::string, 3> read;
  const auto refuse = [&read](const std::string& why) {
    for (std::string& earlier : read) WipeString(earlier);
    return bus::Error::Failed(why + "; nothing was sent");
  };
  for (size_t i = 0; i < read.size(); ++i) {
    auto line = terminal ? readSecret(in, promptFd, kPrompts[i]) : ReadLine(in);
    if (!line) {
      return refuse(terminal ? "no password entered"
                             : "expected three passwords on standard input, one per line");
    }
    read[i] = std::move(*line);
    if (read[i].empty()) {
      return refuse(std::string("the ") + kRoles[i] + " administrator password is empty");
    }
  }
  // A fourth line means the input is not what it was meant to be (passwords out of order, or
  // a file of something else): better nothing than the wrong three.
  if (!terminal && moreInput(in)) {
    return refuse(
        "standard input holds more than three lines, but exactly three passwords "
        "are read, one per line");
  }
  return Passwords(std::move(read[0]), std::move(read[1]), std::move(read[2]));
}

}  // namespace hardenix::ctl
