// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/regex.h"

#include <regex>

namespace hardenix::support {

struct Regex::Compiled {
  std::regex regex;
};

// std::regex throws std::regex_error on a malformed pattern, so a bad one fails here and not at
// the first search.
Regex::Regex(const std::string& pattern)
    : compiled_(std::make_unique<Compiled>(Compiled{std::regex(pattern)})) {}
// Defaulted here, where Compiled is complete: unique_ptr cannot delete the incomplete type the
// header declares.
Regex::~Regex() = default;

bool Regex::Matches(const std::string& text) const {
  return std::regex_match(text, compiled_->regex);
}

namespace {

Regex::Match ToMatch(const std::smatch& found) {
  Regex::Match match{
      static_cast<size_t>(found.position(0)), static_cast<size_t>(found.length(0)), {}};
  // The groups are copied as strings because an smatch holds only iterators into the searched
  // text. str() gives "" for a group that took no part.
  for (const auto& group : found) match.groups.push_back(group.str());
  return match;
}

}  // namespace

std::optional<Regex::Match> Regex::Search(const std::string& text) const {
  std::smatch found;
  if (!std::regex_search(text, found, compiled_->regex)) return std::nullopt;
  return ToMatch(found);
}

std::vector<Regex::Match> Regex::FindAll(const std::string& text) const {
  std::vector<Match> matches;
  for (std::sregex_iterator it(text.begin(), text.end(), compiled_->regex), end; it != end; ++it) {
    matches.push_back(ToMatch(*it));
  }
  return matches;
}

std::string Regex::ReplaceAll(const std::string& text, const std::string& with) const {
  return std::regex_replace(text, compiled_->regex, with);
}

}  // namespace hardenix::support
