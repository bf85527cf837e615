// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's log.
//
// One record per HXLOG call: local date and time ("YYYY/MM/DD HH:MM:SS"), the base name and
// line of the source file holding the call, ": ", the parts joined by single spaces, a newline.
// Parts may be strings, booleans (true/false), integers and error values (their message; an
// absent error prints as "<nil>"). Each record goes to the output descriptor in one write under
// a lock, so records of concurrent tasks never mix. The output is standard error until the
// daemon opens its log file (or a test sets another descriptor).
//
// The log file has a size cap, so that no flood of calls can fill the disk through it: before
// a record would take the file past the cap, the file is renamed to "<path>.1" (replacing an
// older one), as logrotate names its newest rotation, and a new file is opened at the path.
// Records are never split between the two files, and the newest are kept.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "hardenix/bus/error.h"
#include "os/owned_fd.h"

namespace hardenix::hxlog {

// The daemon's log: where its records go and the lock that keeps them whole. The entry point
// makes one and hands it down to what writes records (the hardening object keeps it).
class Log {
 public:
  // Records go to standard error until OpenFile or SetOutput says otherwise.
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Makes the file at `path` the output, opened for appending (created with mode 0666 when
  // missing), and keeps it within `cap` bytes as above; a single record longer than the cap
  // gets a file of its own. Fails with "open <path>: <reason>". The log owns the file from then
  // on: CloseFile (or the log's end) closes it.
  bus::Result<void> OpenFile(const std::string& path, uint64_t cap);
  // Closes the file of OpenFile; records go to standard error again.
  void CloseFile();
  // Makes `fd` the output. The caller keeps ownership of the descriptor.
  void SetOutput(int fd);
  // The descriptor records currently go to.
  int Output() const;

  // Writes one finished message as a record.
  void WriteRecord(std::string_view file, int line, std::string_view message);

 private:
  void rotate();
  void makeRoomFor(size_t size);

  std::atomic<int> outputFd_{STDERR_FILENO};
  std::mutex mu_;  // one record at a time; guards file_
  os::OwnedFd file_;
  std::string path_;
  uint64_t cap_ = 0;
};

template <class T>
void AppendPart(std::string& out, const T& part) {
  if constexpr (std::is_same_v<T, bool>) {
    out += part ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(part);
  } else if constexpr (std::is_same_v<T, bus::Error>) {
    out += part.text();
  } else if constexpr (std::is_same_v<T, bus::Result<void>>) {
    out += part ? std::string("<nil>") : part.error().text();
  } else {
    out += std::string_view(part);
  }
}

// Joins the parts with single spaces, whatever they hold.
template <class First, class... Rest>
std::string JoinParts(const First& first, const Rest&... rest) {
  std::string message;
  AppendPart(message, first);
  ((message += ' ', AppendPart(message, rest)), ...);
  return message;
}

}  // namespace hardenix::hxlog

// Logs one record from the calling line to `log`: HXLOG(log, "error code:", output);
#define HXLOG(log, ...) (log).WriteRecord(__FILE__, __LINE__, hxlog::JoinParts(__VA_ARGS__))
