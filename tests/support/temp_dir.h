// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a uniquely named temporary folder removed (recursively) on destruction, plus
// small file helpers shared by the other support modules.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hardenix::support {

class TempDir {
 public:
  // Creates /tmp/<prefix>XXXXXX with the given mode (0755 keeps it reachable by other users).
  explicit TempDir(const std::string& prefix = "hardenix-test-", unsigned mode = 0755);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes content to path byte for byte, creating missing parent folders. Aborts on failure.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// Reads the whole file; empty string when it does not exist.
std::string ReadFile(const std::string& path);
// The files in dir whose names end in extension (e.g. ".rec"), as full paths, sorted by name.
std::vector<std::string> SortedFiles(const std::string& dir, const std::string& extension);
// Splits NUL-terminated fields ("a\0b\0" -> {"a", "b"}); text after the last NUL is dropped.
std::vector<std::string> NulFields(const std::string& data);
// Calls ready every 20 ms until it returns true (then true) or the timeout passes (false).
bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& ready);
// Stops the test binary with a message; for set-up failures that leave nothing to test.
[[noreturn]] void Die(const std::string& what);

}  // namespace hardenix::support
