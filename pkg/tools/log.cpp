// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's process-wide log: record formatting and whole-record writes.
#include "pkg/tools/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace hxlog {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};
std::mutex writeMu;

// The log file of OpenFile; guarded by writeMu.
struct LogFile {
  int fd = -1;
  std::string path;
  uint64_t cap = 0;
};
LogFile logFile;

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
}

// Renames the full file to "<path>.1" and carries on in a new one. When that fails (the folder
// cannot be written, say), the file is emptied instead: the cap holds even then.
void rotate() {
  const int fresh = ::rename(logFile.path.c_str(), (logFile.path + ".1").c_str()) == 0
                        ? openForAppend(logFile.path)
                        : -1;
  if (fresh < 0) {
    (void)::ftruncate(logFile.fd, 0);
    return;
  }
  ::close(logFile.fd);
  logFile.fd = fresh;
  outputFd.store(fresh);
}

// Makes room in the log file for a record of `size` bytes; under writeMu.
void makeRoomFor(size_t size) {
  struct stat st;
  if (logFile.fd < 0 || outputFd.load() != logFile.fd || ::fstat(logFile.fd, &st) != 0) return;
  const auto used = static_cast<uint64_t>(st.st_size);
  if (used > 0 && used + size > logFile.cap) rotate();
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

// One write() in the normal case; only a short write (a full disk, a signal) needs more.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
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

bus::Result<void> OpenFile(const std::string& path, uint64_t cap) {
  const int fd = openForAppend(path);
  if (fd < 0) return bus::Err::Msg("open " + path + ": " + std::strerror(errno));
  std::lock_guard<std::mutex> lock(writeMu);
  if (logFile.fd >= 0) ::close(logFile.fd);
  logFile = {fd, path, cap};
  outputFd.store(fd);
  return {};
}

void CloseFile() {
  std::lock_guard<std::mutex> lock(writeMu);
  if (logFile.fd < 0) return;
  if (outputFd.load() == logFile.fd) outputFd.store(STDERR_FILENO);
  ::close(logFile.fd);
  logFile = {};
}

void SetOutput(int fd) {
  outputFd.store(fd);
}

int Output() {
  return outputFd.load();
}

void WriteRecord(std::string_view file, int line, std::string_view message) {
  const std::string record = formatRecord(file, line, message);
  std::lock_guard<std::mutex> lock(writeMu);
  makeRoomFor(record.size());
  writeAll(outputFd.load(), record);
}

}  // namespace hxlog
