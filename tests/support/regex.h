// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: ECMAScript regular expressions behind a plain class. std::regex is a heavy
// template: every source that uses it compiles its engine again, which costs one to two
// seconds of CPU per source (more under the sanitizers). Compiled here once, the tests that
// match log records, XML or probe output share it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hardenix::support {

class Regex {
 public:
  // One match: where it lies in the text searched, and its groups (0 is the whole match; a
  // group that took no part is empty).
  struct Match {
    size_t position = 0;
    size_t length = 0;
    std::vector<std::string> groups;
  };

  explicit Regex(const std::string& pattern);
  ~Regex();

  // True when the whole of `text` matches.
  bool Matches(const std::string& text) const;
  // The first match in `text`, if any.
  std::optional<Match> Search(const std::string& text) const;
  // Every match in `text`, left to right, without overlaps.
  std::vector<Match> FindAll(const std::string& text) const;
  // `text` with every match replaced by `with` (in which $1... name the groups).
  std::string ReplaceAll(const std::string& text, const std::string& with) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace hardenix::support
