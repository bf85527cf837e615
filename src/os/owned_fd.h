// SPDX-License-Identifier: LGPL-2.1-or-later
// A file descriptor with one owner, and writing a whole buffer to a descriptor: what the
// daemon's files, its log, its script runs and hardenixctl's prompts all need.
#pragma once

#include <string_view>

namespace hardenix::os {

// Closes the descriptor when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { Close(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes now; 0, or the close's errno.
  int Close();
  // Closes the descriptor held and takes `fd`.
  void Reset(int fd);

 private:
  int fd_;
};

// Writes all of `data`, going on after a short write or a signal. False when a write fails
// (errno says why) or writes nothing.
bool WriteAll(int fd, std::string_view data);

}  // namespace hardenix::os
