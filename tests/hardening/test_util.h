// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers for the tests of the tools module: a temporary folder whose paths the module uses,
// plain file access, and a capture of a log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "hardening/label_file.h"
#include "hardening/log.h"

namespace hardenix::hardening::testing {

// A fresh folder under `base` (default $TMPDIR, else /tmp), removed with its content on
// destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }
  // The names of the entries in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

// A folder for temporary folders of tests that write files very often and test logic, not
// durability: /dev/shm when writable (flushes cost nothing there), else the default.
std::string FastBase();

// Writes the file byte for byte and gives it exactly `mode`. Fails the test on error.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The whole file, or "<missing>" when it cannot be opened.
std::string ReadFile(const std::string& path);
// The permission bits of the file, or -1 when it is missing.
int FileMode(const std::string& path);

// The table with every value quoted as the label file's quoting rule does.
LabelTable QuoteAll(LabelTable table);

// One parsed log record.
struct LogRecord {
  std::string file;
  int line = 0;
  std::string message;
};

// Sends `log` to a file for its lifetime, then back to where it went before.
class LogCapture {
 public:
  explicit LogCapture(hxlog::Log& log);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The records written so far. Each record's message runs to the start of the next record
  // (a newline followed by a timestamp) or the end, minus its final newline. Fails the test if
  // the text is not a sequence of well-formed records.
  std::vector<LogRecord> Records() const;
  // The raw text written so far.
  std::string Text() const;

 private:
  hxlog::Log& log_;
  TempDir dir_;
  int fd_;
  int previous_;
};

}  // namespace hardenix::hardening::testing
