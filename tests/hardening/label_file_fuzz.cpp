// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target over the label file: ReadLabelTable and RewriteLabelFile on a real file (input split
// into a file text and new values), checking that nothing but addressed values change and that
// RewriteLabelFile is idempotent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hardening/label_file.h"

using namespace hardenix;

namespace {

std::string folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

const std::string& FilePath() {
  static const std::string path = [] {
    // tmpfs when there is one: every run replaces the file, and flushes cost nothing there.
    folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    folder += "/hardenix-fuzz-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    std::atexit(RemoveFolder);
    return folder + "/Labels";
  }();
  return path;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// The table of `text` with each value replaced, in turn, by the pieces of `values` (split at
// "\x01").
hardening::LabelTable Replaced(hardening::LabelTable table, const std::string& values) {
  size_t start = 0;
  for (auto& row : table) {
    for (auto& value : row) {
      if (start > values.size()) return table;
      const size_t end = std::min(values.find('\x01', start), values.size());
      value = values.substr(start, end - start);
      start = end + 1;
    }
  }
  return table;
}

// Whether RewriteLabelFile can address every value of `text`: each row line's key is the decimal
// text of its line number and each field's key that of its place. Elsewhere RewriteLabelFile
// matches by key, so a value may land in another row than ReadLabelTable gave it.
bool WritableForm(const std::string& text) {
  std::stringstream lines(text);
  std::string line;
  size_t row = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon) != std::to_string(++row)) return false;
    const std::string fields = line.substr(colon + 1);
    const size_t comma = fields.find(',');
    const std::string pieces[] = {fields.substr(0, comma),
                                  comma == std::string::npos ? "" : fields.substr(comma + 1)};
    for (size_t i = 0; i < (comma == std::string::npos ? 1u : 2u); ++i) {
      const size_t eq = pieces[i].find('=');
      if (eq == std::string::npos || pieces[i].substr(0, eq) != std::to_string(i + 1)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\x00');
  const std::string text = input.substr(0, cut);
  const std::string values = cut == std::string::npos ? "" : input.substr(cut + 1);
  std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << text;

  bus::Result<hardening::LabelTable> before =
      *hardening::ReadLabelTable(FilePath(), bus::MayWait::kYes);
  Check(before.ok() && *before == hardening::ParseLabels(text));
  const hardening::LabelTable table = Replaced(*before, values);
  if (!hardening::CheckRowKeys(text)) {
    // A row keyed as another device type than its place: RewriteLabelFile refuses and writes
    // nothing.
    Check(!hardening::RewriteLabelFile(FilePath(), table).has_value());
    std::ostringstream kept;
    kept << std::ifstream(FilePath(), std::ios::binary).rdbuf();
    Check(kept.str() == text);
    return 0;
  }
  Check(hardening::RewriteLabelFile(FilePath(), table).has_value());
  bus::Result<hardening::LabelTable> after =
      *hardening::ReadLabelTable(FilePath(), bus::MayWait::kYes);
  Check(after.ok());
  // Rewritten row lines keep their key, so no row is lost. Without line breaks and commas in
  // the new values, only addressed values change, and rendering again changes nothing.
  const size_t rows = before->size();
  Check(after->size() >= rows);
  if (values.find_first_of("\n,") != std::string::npos || !WritableForm(text)) return 0;
  Check(after->size() == rows);
  for (size_t k = 0; k < rows; ++k) {
    Check((*after)[k].size() == (*before)[k].size());
    for (size_t l = 0; l < (*after)[k].size(); ++l) {
      const std::string& got = (*after)[k][l];
      Check(got == (*before)[k][l] || got == hardening::QuoteLabel(table[k][l]));
    }
  }
  const std::string once = hardening::RenderLabels(text, table);
  Check(hardening::RenderLabels(once, table) == once);
  return 0;
}
