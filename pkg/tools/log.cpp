// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's process-wide log: record formatting and whole-record writes.
#include "pkg/tools/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace hxlog {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};
std::mutex writeMu;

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

void SetOutput(int fd) {
  outputFd.store(fd);
}

int Output() {
  return outputFd.load();
}

void WriteRecord(std::string_view file, int line, std::string_view message) {
  const std::string record = formatRecord(file, line, message);
  std::lock_guard<std::mutex> lock(writeMu);
  writeAll(outputFd.load(), record);
}

}  // namespace hxlog
