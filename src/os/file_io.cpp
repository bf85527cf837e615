// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole-file reads and crash-safe whole-file replacement (temporary file, fsync, rename).
#include "os/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "os/owned_fd.h"

namespace hardenix::os {
namespace {

constexpr int kTempNameAttempts = 100;
std::atomic<unsigned> tempCounter{0};

std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names of the temporary files of `path` begin with this.
std::string tempPrefix(const std::string& path) {
  return "." + baseName(path) + ".tmp-";
}

// Locks a freshly created temporary file for its writer. False when a clean-up removed it
// between its creation and the lock (it then belongs to nobody and is tried again).
bool lockFresh(int fd) {
  struct stat st {};
  return ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Creates and locks a fresh temporary file next to `path`; its name is returned in `tempPath`.
int createTemp(const std::string& path, mode_t mode, std::string& tempPath) {
  const std::string prefix =
      dirName(path) + "/" + tempPrefix(path) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tempPath = prefix + std::to_string(tempCounter.fetch_add(1));
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0 || lockFresh(fd)) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Flushes the folder, so that a rename in it survives a crash; 0 or errno.
int syncDir(const std::string& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Removes the entry `name` of the open folder when it is a regular file that no writer locks.
bool removeUnlocked(int dirFd, const char* name) {
  OwnedFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its writer is at work
  return ::unlinkat(dirFd, name, 0) == 0;
}

std::optional<WriteFailure> failAt(WriteFailure::Stage stage, protocol::Failure step,
                                   const std::string& path, int errnum) {
  return WriteFailure{stage, FileError(step, path, errnum)};
}

// Gives the temporary file the old file's owner and bits (chown first: it clears set-id bits).
int copyOwnerAndMode(int fd, const struct stat& old) {
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return errno;
  }
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Writes, flushes and renames the prepared temporary file over `path`. The file is closed, and
// so unlocked, only once it has its final name.
std::optional<WriteFailure> fillAndInstall(OwnedFd& fd, const std::string& tempPath,
                                           const std::string& path, std::string_view content) {
  constexpr auto kWrite = WriteFailure::Stage::kWrite;
  if (!WriteAll(fd.get(), content)) return failAt(kWrite, protocol::kFileWrite, tempPath, errno);
  if (::fsync(fd.get()) != 0) return failAt(kWrite, protocol::kFileFsync, tempPath, errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0)
    return failAt(kWrite, protocol::kFileRename, path, errno);
  if (const int err = fd.Close(); err != 0)
    return failAt(WriteFailure::Stage::kSync, protocol::kFileClose, path, err);
  return std::nullopt;
}

// Reads `fd` to its end. For a plain file of `plainSize` bytes (when fstat said so) a read
// that gets less than it asked for, once that many bytes are in, is the end: it saves the
// empty read. A file may shrink meanwhile, so a short read before that size asks again.
bus::Result<std::string> readToEnd(int fd, const std::string& path,
                                   std::optional<size_t> plainSize) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError(protocol::kFileRead, path, errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
    if (plainSize && static_cast<size_t>(n) < sizeof buffer && content.size() >= *plainSize) {
      return content;
    }
  }
}

}  // namespace

bus::Error FileError(protocol::Failure step, const std::string& path, int errnum) {
  return bus::Error::Failed(protocol::Text(step, path, std::strerror(errnum)));
}

std::optional<bus::Result<std::string>> ReadWholeFile(const std::string& path,
                                                      bus::MayWait mayWait) {
  // Opening a FIFO waits for a writer unless it is opened without waiting.
  const int noWait = mayWait == bus::MayWait::kNo ? O_NONBLOCK : 0;
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | noWait));
  if (fd.get() < 0) return FileError(protocol::kFileOpen, path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return FileError(protocol::kFileStat, path, errno);
  if (S_ISREG(st.st_mode)) return readToEnd(fd.get(), path, static_cast<size_t>(st.st_size));
  if (noWait) return std::nullopt;
  return readToEnd(fd.get(), path, std::nullopt);
}

std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::string_view content,
                                            mode_t newFileMode) {
  constexpr auto kOpen = WriteFailure::Stage::kOpen;
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return failAt(kOpen, protocol::kFileStat, path, errno);

  std::string tempPath;
  OwnedFd fd(createTemp(path, exists ? 0600 : newFileMode, tempPath));
  if (fd.get() < 0) return failAt(kOpen, protocol::kFileOpen, tempPath, errno);
  std::optional<WriteFailure> failure;
  if (exists) {
    if (const int err = copyOwnerAndMode(fd.get(), old); err != 0) {
      failure = failAt(kOpen, protocol::kFileSetOwner, tempPath, err);
    }
  }
  if (!failure) failure = fillAndInstall(fd, tempPath, path, content);
  if (failure) {
    if (failure->stage != WriteFailure::Stage::kSync) ::unlink(tempPath.c_str());
    return failure;
  }
  const std::string dir = dirName(path);
  if (const int err = syncDir(dir); err != 0) {
    return failAt(WriteFailure::Stage::kSync, protocol::kFileFsync, dir, err);
  }
  return std::nullopt;
}

int RemoveStaleTemps(const std::string& path) {
  const std::string prefix = tempPrefix(path);
  DIR* dir = ::opendir(dirName(path).c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix) &&
        removeUnlocked(::dirfd(dir), entry->d_name)) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace hardenix::os
