// Whole-file reads and crash-safe whole-file replacement (temporary file, fsync, rename).
#include "pkg/tools/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tools {
namespace {

// Bounds the retries in createTemp when a candidate name already exists. After the last one it
// returns -1 with errno still EEXIST, which the caller reports.
constexpr int kTempNameAttempts = 100;
// Shared by all threads, so two concurrent writers of the same path in one process never try the
// same name; the pid in the name separates processes.
std::atomic<unsigned> tempCounter{0};

// "/a/b" gives "/a", "/f" gives "/" (a plain substr would be empty there), and a bare "f" gives
// ".".
std::string dirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Closes the descriptor when it goes out of scope, unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (0 or errno).
  int Close() {
    const int rc = ::close(fd_);
    // Forgotten even when close fails, so the destructor cannot close a number that another thread
    // may have been given since.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short write is not an error: the loop goes on with the remaining bytes.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates a fresh temporary file next to `path`; its name is returned in `tempPath`.
int createTemp(const std::string& path, mode_t mode, std::string& tempPath) {
  // The temporary file must share the target's folder, since rename cannot cross file systems. For
  // "/etc/x" and pid 42 the first name is "/etc/.x.tmp-42-0" while the counter is at 0.
  const std::string prefix =
      dirName(path) + "/." + baseName(path) + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tempPath = prefix + std::to_string(tempCounter.fetch_add(1));
    // O_EXCL refuses a name that exists, even as a symbolic link, so no other file is ever
    // overwritten here.
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // Only a taken name is worth another attempt; any other failure returns at once with errno
    // intact for the caller.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Makes the rename itself durable. Errors are ignored because the new file is already in place by
// then.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<WriteFailure> failAt(WriteFailure::Stage stage, std::string_view what,
                                   const std::string& path, int errnum) {
  return WriteFailure{stage, FileError(what, path, errnum)};
}

// Gives the temporary file the old file's owner and bits (chown first: it clears set-id bits).
int copyOwnerAndMode(int fd, const struct stat& old) {
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    return errno;
  }
  // Unlike the mode given to open, fchmod ignores the umask, so the bits carry over exactly; the
  // mask drops the file type from st_mode.
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Writes, flushes and renames the prepared temporary file over `path`.
std::optional<WriteFailure> fillAndInstall(Fd& fd, const std::string& tempPath,
                                           const std::string& path, std::string_view content) {
  constexpr auto kWrite = WriteFailure::Stage::kWrite;
  if (!writeAll(fd.get(), content)) return failAt(kWrite, "write", tempPath, errno);
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failAt(kWrite, "fsync", tempPath, errno);
  // Closed by hand because some file systems report write errors only here, while the old file can
  // still be kept.
  if (const int err = fd.Close(); err != 0) return failAt(kWrite, "close", tempPath, err);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) return failAt(kWrite, "rename", path, errno);
  return std::nullopt;
}

}  // namespace

bus::Err FileError(std::string_view what, const std::string& path, int errnum) {
  return bus::Err::Msg(std::string(what) + " " + path + ": " + std::strerror(errnum));
}

bus::Result<std::string> ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileError("open", path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::string_view content,
                                            mode_t newFileMode) {
  constexpr auto kOpen = WriteFailure::Stage::kOpen;
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // ENOENT also covers a missing folder; that case goes on and fails in createTemp, still as
  // kOpen.
  if (!exists && errno != ENOENT) return failAt(kOpen, "stat", path, errno);

  std::string tempPath;
  // A replacement starts as 0600, so nobody else can open it before the old owner and mode are
  // applied. `newFileMode` counts only for a new file, and the umask still trims it.
  Fd fd(createTemp(path, exists ? 0600 : newFileMode, tempPath));
  if (fd.get() < 0) return failAt(kOpen, "open", tempPath, errno);
  std::optional<WriteFailure> failure;
  if (exists) {
    if (const int err = copyOwnerAndMode(fd.get(), old); err != 0) {
      failure = failAt(kOpen, "set owner and mode of", tempPath, err);
    }
  }
  // Both steps report through `failure`, so one exit removes the temporary file whichever of them
  // failed.
  if (!failure) failure = fillAndInstall(fd, tempPath, path, content);
  if (failure) {
    ::unlink(tempPath.c_str());
    return failure;
  }
  syncDir(dirName(path));
  return std::nullopt;
}

}  // namespace tools
