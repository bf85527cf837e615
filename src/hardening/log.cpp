// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's log: record formatting and whole-record writes.
#include "hardening/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/file_io.h"

namespace hardenix::hxlog {
namespace {

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

std::string_view baseName(std::string_view file) {
  const size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

// The text of one record: the prefix for `file` and `line` at the current local time, the
// message, a newline.
std::string formatRecord(std::string_view file, int line, std::string_view message) {
  std::string record = localTimestamp();
  record += ' ';
  record += baseName(file);
  record += ':';
  record += std::to_string(line);
  record += ": ";
  record += message;
  record += '\n';
  return record;
}

}  // namespace

// Renames the full file to "<path>.1" and carries on in a new one. When that fails (the folder
// cannot be written, say), the file is emptied instead: the cap holds even then. Under mu_.
void Log::rotate() {
  const int fresh =
      ::rename(path_.c_str(), (path_ + ".1").c_str()) == 0 ? openForAppend(path_) : -1;
  if (fresh < 0) {
    (void)::ftruncate(file_.get(), 0);
    return;
  }
  file_.Reset(fresh);
  outputFd_.store(fresh);
}

// Makes room in the log file for a record of `size` bytes; under mu_.
void Log::makeRoomFor(size_t size) {
  struct stat st;
  if (!file_.open() || outputFd_.load() != file_.get() || ::fstat(file_.get(), &st) != 0) return;
  const auto used = static_cast<uint64_t>(st.st_size);
  if (used > 0 && used + size > cap_) rotate();
}

bus::Result<void> Log::OpenFile(const std::string& path, uint64_t cap) {
  const int fd = openForAppend(path);
  if (fd < 0) return os::FileError(protocol::kFileOpen, path, errno);
  std::lock_guard<std::mutex> lock(mu_);
  file_.Reset(fd);
  path_ = path;
  cap_ = cap;
  outputFd_.store(fd);
  return {};
}

void Log::CloseFile() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_.open()) return;
  if (outputFd_.load() == file_.get()) outputFd_.store(STDERR_FILENO);
  file_.Close();
  path_.clear();
  cap_ = 0;
}

void Log::SetOutput(int fd) {
  outputFd_.store(fd);
}

int Log::Output() const {
  return outputFd_.load();
}

void Log::WriteRecord(std::string_view file, int line, std::string_view message) {
  const std::string record = formatRecord(file, line, message);
  std::lock_guard<std::mutex> lock(mu_);
  makeRoomFor(record.size());
  // One write() in the normal case; only a short write (a full disk, a signal) needs more.
  (void)os::WriteAll(outputFd_.load(), record);
}

}  // namespace hardenix::hxlog
