// SPDX-License-Identifier: LGPL-2.1-or-later
// The label file: per device type, the SELinux "rootcontext=" and "defcontext=" values.
//
// Text format, byte-wise, nothing trimmed: lines separated by "\n"; an empty line or one
// starting with "#" is a comment; every other line is "<row key>:<field>[,<field>]" where only
// the first ":" and the first "," separate, and each field is "<field key>=<value>" where only
// the first "=" separates. Row keys are the row line's number ("1", "2", ...) and field keys the
// field's number ("1" rootcontext, "2" defcontext).
//
// ReadLabelTable reads the values into a label table (keys ignored). RewriteLabelFile rewrites the
// matched values from a table, quoting each one that holds no double quote, and leaves everything
// else byte for byte as it was; lines it cannot address (a row line without ":", a field without
// "=") stay unchanged. It refuses a file in which a row key names a device type other than its own
// line's position (CheckRowKeys): rewriting it would put another row's values there. The file
// is replaced atomically with its permission bits and owner kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"

namespace hardenix::hardening {

// One row per row line in file order; each row holds one or two values as they stand in the file.
using LabelTable = std::vector<std::vector<std::string>>;

// The table that the label file text `text` describes.
LabelTable ParseLabels(std::string_view text);
// `text` with every field addressed by a table value rewritten to that value, quoted.
std::string RenderLabels(std::string_view text, const LabelTable& table);
// Why RewriteLabelFile cannot rewrite label file text `text` without misplacing values: a row line
// whose key is the decimal text of a number other than the line's position. Keys that name no
// device type ("02", " 2", text) are left alone.
bus::Result<void> CheckRowKeys(std::string_view text);
// The value wrapped in double quotes unless it holds a double quote anywhere.
std::string QuoteLabel(std::string_view value);

// The table of the label file at `path`. A reader that may not wait gets std::nullopt when the
// file is not a plain file, whose read may wait (os::ReadWholeFile).
std::optional<bus::Result<LabelTable>> ReadLabelTable(const std::string& path,
                                                      bus::MayWait mayWait);
bus::Result<void> RewriteLabelFile(const std::string& path, const LabelTable& table);

}  // namespace hardenix::hardening
