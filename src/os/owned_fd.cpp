// SPDX-License-Identifier: LGPL-2.1-or-later
// Descriptor ownership and whole writes.
#include "os/owned_fd.h"

#include <unistd.h>

#include <cerrno>

namespace hardenix::os {

int OwnedFd::Close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Forgotten even when close fails, so a later Close or the destructor can't close a descriptor
  // that has since reused the number.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

void OwnedFd::Reset(int fd) {
  (void)Close();
  fd_ = fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing ends the loop too, as retrying it might never finish.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace hardenix::os
