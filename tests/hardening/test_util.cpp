// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers for the tests of the tools module.
#include "tests/hardening/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hardening/log.h"
#include "tests/support/regex.h"

namespace hardenix::hardening::testing {

// Takes `base`, then a non-empty TMPDIR, then /tmp. mkdtemp writes the unique name over the X's in
// place, so it needs the string's own buffer.
TempDir::TempDir(const std::string& base) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
  std::string pattern = folder + "/hardenix-tools-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string FastBase() {
  // The empty string makes TempDir use its default.
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes, so a failed write shows in the check below.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
  // Creation is subject to the umask and an existing file keeps its mode; chmod overrides both.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

LabelTable QuoteAll(LabelTable table) {
  for (auto& row : table) {
    for (auto& value : row) value = QuoteLabel(value);
  }
  return table;
}

// dir_ is declared before fd_, so the folder exists when the file is opened. Remembering the
// previous output lets captures nest.
LogCapture::LogCapture(hxlog::Log& log)
    : log_(log),
      fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
      previous_(log.Output()) {
  log_.SetOutput(fd_);
}

LogCapture::~LogCapture() {
  // Restored before the close, so the log never holds a closed descriptor.
  log_.SetOutput(previous_);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  return ReadFile(dir_ / "log");
}

std::vector<LogRecord> LogCapture::Records() const {
  // Groups: the newline before the record (empty for the first), file, line.
  static const support::Regex kPrefix(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^:\n]+):(\d+): )");
  const std::string text = Text();
  std::vector<LogRecord> records;
  size_t consumed = 0;
  for (const support::Regex::Match& m : kPrefix.FindAll(text)) {
    const size_t start = m.position + m.groups[1].size();
    if (records.empty()) {
      EXPECT_EQ(start, 0u) << "garbage before the first record: " << text;
    } else {
      // A message is known only once the next record is found; the - 1 leaves out the newline
      // between them.
      records.back().message = text.substr(consumed, start - 1 - consumed);
    }
    records.push_back({m.groups[2], std::stoi(m.groups[3]), ""});
    consumed = m.position + m.length;
  }
  // Without records there is no back() to complete.
  if (records.empty()) return records;
  EXPECT_EQ(text.back(), '\n') << "the last record is not finished: " << text;
  records.back().message = text.substr(consumed, text.size() - 1 - consumed);
  return records;
}

}  // namespace hardenix::hardening::testing
