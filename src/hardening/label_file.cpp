// SPDX-License-Identifier: LGPL-2.1-or-later
// The label file: parsing it into a label table and rewriting it from one.
#include "hardening/label_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "os/file_io.h"
#include "protocol/error_texts.h"

namespace hardenix::hardening {
namespace {

// Text before and after the first `separator`; `found` false (all text in `after`) without one.
struct Split {
  std::string_view before;
  std::string_view after;
  bool found;
};

// Without a separator the text lands in `after`, which lets callers treat a missing key as a bare
// value.
Split splitFirst(std::string_view text, char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {{}, text, false};
  return {text.substr(0, at), text.substr(at + 1), true};
}

bool isComment(std::string_view line) {
  return line.empty() || line.front() == '#';
}

// Calls `f` on each line of `text` (split at every "\n"; a final newline gives an empty line).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  // "a\n" gives "a" and then an empty line, and empty text gives one empty line; RenderLabels
  // needs this to keep a final newline.
  for (;;) {
    const size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The position n (from 1) when `key` is exactly the decimal text of n: no sign, no leading zero.
std::optional<size_t> keyIndex(std::string_view key) {
  // Nine digits at most keep n from overflowing, and refusing a leading zero also rules out "0",
  // so callers can subtract 1 from the result.
  if (key.empty() || key.size() > 9 || key.front() == '0') return std::nullopt;
  size_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// The table value that field key `fieldKey` of row key `rowKey` addresses, if any.
const std::string* addressedValue(const LabelTable& table, std::string_view rowKey,
                                  std::string_view fieldKey) {
  const std::optional<size_t> row = keyIndex(rowKey);
  const std::optional<size_t> field = keyIndex(fieldKey);
  // The result points into `table` and holds only while the table is unchanged.
  if (!row || !field || *row > table.size() || *field > table[*row - 1].size()) return nullptr;
  return &table[*row - 1][*field - 1];
}

// With row key "1", the field 2=old and a second value new in the first row, this appends 2="new".
// A field that addresses no value is copied as it stands.
void appendField(std::string& out, std::string_view field, std::string_view rowKey,
                 const LabelTable& table) {
  const Split keyValue = splitFirst(field, '=');
  const std::string* value =
      keyValue.found ? addressedValue(table, rowKey, keyValue.before) : nullptr;
  if (value == nullptr) {
    out += field;
    return;
  }
  out += keyValue.before;
  out += '=';
  out += QuoteLabel(*value);
}

// The row is found by the key written in the line, not by the line's position; CheckRowKeys makes
// sure that the two agree wherever the key is a plain number.
void appendRowLine(std::string& out, std::string_view line, const LabelTable& table) {
  const Split row = splitFirst(line, ':');
  if (!row.found) {
    out += line;
    return;
  }
  out += row.before;
  out += ':';
  const Split fields = splitFirst(row.after, ',');
  // A row with one field has no comma, so splitFirst leaves that field in `after`.
  appendField(out, fields.found ? fields.before : fields.after, row.before, table);
  if (!fields.found) return;
  out += ',';
  appendField(out, fields.after, row.before, table);
}

// Values are taken by place and keep their quotes: 1:1="a",2=b gives "a" and b. A line without ":"
// still yields a row, so it counts as a position.
std::vector<std::string> parseRow(std::string_view line) {
  const Split fields = splitFirst(splitFirst(line, ':').after, ',');
  std::vector<std::string> values;
  values.emplace_back(splitFirst(fields.found ? fields.before : fields.after, '=').after);
  if (fields.found) values.emplace_back(splitFirst(fields.after, '=').after);
  return values;
}

}  // namespace

std::string QuoteLabel(std::string_view value) {
  // Leaves an already quoted value alone, so values read from the file are not quoted twice when
  // written back.
  if (value.find('"') != std::string_view::npos) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

LabelTable ParseLabels(std::string_view text) {
  LabelTable table;
  forEachLine(text, [&](std::string_view line) {
    // Comments add no row, so a table index is the row line's position less one.
    if (!isComment(line)) table.push_back(parseRow(line));
  });
  return table;
}

std::string RenderLabels(std::string_view text, const LabelTable& table) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  forEachLine(text, [&](std::string_view line) {
    // The newline goes before each line but the first, which gives back exactly the line breaks of
    // `text`.
    if (!first) out += '\n';
    first = false;
    if (isComment(line)) {
      out += line;
    } else {
      appendRowLine(out, line, table);
    }
  });
  return out;
}

bus::Result<void> CheckRowKeys(std::string_view text) {
  bus::Result<void> checked;
  size_t position = 0;
  forEachLine(text, [&](std::string_view line) {
    // forEachLine cannot be stopped early, so lines after the first misplaced row are skipped here
    // and that row is the one reported.
    if (isComment(line) || !checked) return;
    // Counts the same lines as ParseLabels. If the second row line has key "3", position is 2 and
    // named is 3, and the file is refused.
    ++position;
    const Split row = splitFirst(line, ':');
    const std::optional<size_t> named = row.found ? keyIndex(row.before) : std::nullopt;
    if (named && *named != position) {
      checked = bus::Error::Failed(protocol::Text(protocol::kRowMisplaced, position, *named));
    }
  });
  return checked;
}

std::optional<bus::Result<LabelTable>> ReadLabelTable(const std::string& path,
                                                      bus::MayWait mayWait) {
  std::optional<bus::Result<std::string>> text = os::ReadWholeFile(path, mayWait);
  // An empty optional means the read might have waited; a failed read comes back as an error
  // inside the result.
  if (!text) return std::nullopt;
  if (!*text) return text->error();
  return ParseLabels(**text);
}

bus::Result<void> RewriteLabelFile(const std::string& path, const LabelTable& table) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return os::FileError(protocol::kFileStat, path, errno);
  // Read afresh, because comments and lines that address no value come from the file, while the
  // table supplies only values.
  bus::Result<std::string> text = *os::ReadWholeFile(path, bus::MayWait::kYes);
  if (!text) return text.error();
  // Repeated on the very text about to be rewritten, as the file may have changed since the
  // caller's own check.
  if (bus::Result<void> checked = CheckRowKeys(*text); !checked) return checked;
  // The mask strips the file type from st_mode and leaves the permission bits with set-uid,
  // set-gid and sticky.
  const std::optional<os::WriteFailure> failure =
      os::WriteFileAtomic(path, RenderLabels(*text, table), status.st_mode & 07777);
  if (failure) return failure->error;
  return {};
}

}  // namespace hardenix::hardening
