// SPDX-License-Identifier: LGPL-2.1-or-later
// Filling the daemon's error texts in, and reading their values back out.
#include "protocol/error_texts.h"

namespace hardenix::protocol {
namespace {

// Where the next "%s" or "%d" of `format` begins at or after `from`, or npos.
size_t nextPlaceholder(std::string_view format, size_t from) {
  for (size_t at = format.find('%', from); at != std::string_view::npos;
       at = format.find('%', at + 1)) {
    // A "%" before another character, or at the very end, is plain text.
    if (at + 1 < format.size() && (format[at + 1] == 's' || format[at + 1] == 'd')) return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string BusFormat(const ErrorText& row) {
  std::string format(row.format);
  // Makes the output one more placeholder, so ValuesIn returns it as the last value.
  if (row.thenOutput) format += ": %s";
  return format;
}

std::string Fill(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string text;
  const std::string_view* value = values.begin();
  size_t from = 0;
  for (size_t at = nextPlaceholder(format, 0); at != std::string_view::npos;
       at = nextPlaceholder(format, from)) {
    text.append(format.substr(from, at - from));
    // Placeholders without a value become empty and surplus values are ignored. Only the format is
    // searched, so a "%s" inside a value stays as it is.
    if (value != values.end()) text.append(*value++);
    from = at + 2;
  }
  text.append(format.substr(from));
  return text;
}

const ErrorText* Recognize(std::string_view text) {
  for (const ErrorText& row : kErrorTexts) {
    // Without a placeholder the whole format must match. The first matching row wins, so table
    // order matters when one fixed start begins another.
    const std::string_view fixed = row.format.substr(0, nextPlaceholder(row.format, 0));
    if (text.starts_with(fixed)) return &row;
  }
  return nullptr;
}

std::vector<std::string> ValuesIn(const ErrorText& row, std::string_view text) {
  const std::string format = BusFormat(row);
  std::vector<std::string> values;
  size_t at = nextPlaceholder(format, 0);
  if (at == std::string::npos) return values;
  // The fixed start is skipped by length, not compared: `text` should be one that Recognize
  // matched to this row.
  text.remove_prefix(std::min(at, text.size()));
  while (at != std::string::npos) {
    const size_t next = nextPlaceholder(format, at + 2);
    const std::string_view following =
        std::string_view(format).substr(at + 2, next == std::string::npos ? next : next - at - 2);
    // A value ends where the following fixed text first occurs; the last one may contain it. With
    // "%s: %s", "a: b: c" gives "a" and "b: c".
    const size_t end = following.empty() ? text.size() : text.find(following);
    values.emplace_back(text.substr(0, end));
    // The separator is absent: the remainder was kept as the final value, so fewer values than
    // placeholders may return.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + following.size());
    at = next;
  }
  return values;
}

}  // namespace hardenix::protocol
