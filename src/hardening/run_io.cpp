// SPDX-License-Identifier: LGPL-2.1-or-later
// Serving a run's pipes: the input fed, the output read until the command has ended.
#include "hardening/run_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>

namespace hardenix::hardening {
namespace {

// Longer than every result code: a code this long matches no row.
constexpr size_t kCodeLimit = 6;

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes the input to the input pipe as it takes it, and wipes it once it is written.
class InputFeed {
 public:
  explicit InputFeed(SecretBytes& input) : input_(input) {}
  bool Done() const { return written_ == input_.bytes().size(); }
  // Writes what the pipe takes now; false when the reader is gone (nothing more will be read).
  bool WriteSome(int fd) {
    const std::string& data = input_.bytes();
    while (!Done()) {
      const ssize_t n = ::write(fd, data.data() + written_, data.size() - written_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      written_ += static_cast<size_t>(n);
    }
    input_.Wipe();
    return true;
  }

 private:
  SecretBytes& input_;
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

void serve(RunPipes pipes, InputFeed& feed, const std::function<bool()>& ended,
           OutputCapture& out) {
  os::OwnedFd& output = pipes.output;
  os::OwnedFd& input = pipes.input;
  setNonBlocking(output.get());
  setNonBlocking(input.get());
  for (;;) {
    if (input.open() && feed.Done()) input.Close();
    std::array<pollfd, 3> fds = {
        {{output.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}, {pipes.wake, POLLIN, 0}}};
    if (!output.open() && pipes.wake < 0) return;
    const int ready = ::poll(fds.data(), fds.size(), pipes.recheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 && !feed.WriteSome(input.get())) input.Close();
    if ((fds[2].revents != 0 || ready == 0) && ended()) {
      if (output.open()) (void)readAvailable(output.get(), out, bytesWaiting(output.get()));
      return;
    }
    // A bounded read, so that the end of the command is seen even while a child writes on.
    if (fds[0].revents != 0 && !readAvailable(output.get(), out, kOutputCap)) output.Close();
  }
}

}  // namespace

SecretBytes::SecretBytes(SecretBytes&& other) noexcept {
  bytes_.reserve(other.bytes_.size());
  bytes_.append(other.bytes_);
  other.Wipe();
}

void SecretBytes::Wipe() {
  explicit_bzero(bytes_.data(), bytes_.size());
}

void OutputCapture::Append(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < kOutputCap) head_.append(chunk.substr(0, kOutputCap - head_.size()));
  for (char c : chunk) {
    if (code_.size() >= kCodeLimit) break;
    if (c != '\n') code_ += c;
  }
}

std::string OutputCapture::TakeText() {
  if (total_ > kOutputCap) {
    head_ += "\n[output cut: " + std::to_string(total_) + " bytes, only the first " +
             std::to_string(kOutputCap) + " kept]\n";
  }
  return std::move(head_);
}

bool MakePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.Reset(fds[0]);
  pipe.write.Reset(fds[1]);
  return true;
}

void CollectRun(RunPipes pipes, SecretBytes& input, const std::function<bool()>& ended,
                OutputCapture& out) {
  InputFeed feed(input);
  {
    const SigpipeBlock noSigpipe;
    serve(pipes, feed, ended, out);
    pipes.input.Close();
  }
  input.Wipe();
}

}  // namespace hardenix::hardening
