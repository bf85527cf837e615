// SPDX-License-Identifier: LGPL-2.1-or-later
// Temporary folders and file helpers for the test support library.
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace hardenix::support {

// Gives the tests temporary folders, whole-file reads and writes, sorted listings, field splitting
// and polling. Failures while creating a folder or writing a file end the process through Die,
// whose abort runs no destructors, so temporary folders alive at that moment stay on disk.
void Die(const std::string& what) {
  std::fprintf(stderr, "test support: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string> SortedFiles(const std::string& dir, const std::string& extension) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The extension runs from the last dot, so "a.tar.gz" matches ".gz" but not ".tar.gz".
    if (entry.path().extension() == extension) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> NulFields(const std::string& data) {
  std::vector<std::string> fields;
  size_t start = 0;
  // With "a\0\0", start goes 0, 2, 3 and gives "a" and "", so empty fields are kept.
  for (size_t nul; (nul = data.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(data.substr(start, nul - start));
  }
  return fields;
}

bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    // Checked after ready, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TempDir::TempDir(const std::string& prefix, unsigned mode) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, hence a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) Die("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = buffer.data();
  // mkdtemp creates the folder as 0700, which would shut other users out.
  if (chmod(path_.c_str(), mode) != 0) Die("chmod " + path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  std::filesystem::path file(path);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) Die("cannot write " + path);
  }
  // Unlike a mode given at creation, chmod ignores the umask and also applies to existing files.
  if (chmod(path.c_str(), mode) != 0) Die("chmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace hardenix::support
