// SPDX-License-Identifier: LGPL-2.1-or-later
// Writing JSON values in short or pretty form.
#include "hardenixctl/json.h"

#include <cstdio>

namespace hardenix::ctl::json {

// Builds a tree of JSON values and renders it into one string. The factories tag a value with its
// kind and fill the one member that kind uses: text, members or items. Write then starts writeTo
// at depth 0, which recurses through the children and appends to the same output string. Only the
// pretty form is tested for, so kOff would render like kShort.
std::optional<Format> ParseFormat(const std::string& text) {
  if (text == "short") return Format::kShort;
  if (text == "pretty") return Format::kPretty;
  if (text == "off") return Format::kOff;
  return std::nullopt;
}

Value Value::String(std::string text) {
  Value value(Kind::kString);
  value.scalar_ = std::move(text);
  return value;
}

Value Value::Number(int64_t number) {
  // A literal is written without quotes, so the digits come out as a JSON number.
  Value value(Kind::kLiteral);
  value.scalar_ = std::to_string(number);
  return value;
}

Value Value::Bool(bool truth) {
  Value value(Kind::kLiteral);
  value.scalar_ = truth ? "true" : "false";
  return value;
}

Value Value::Object(Members members) {
  Value value(Kind::kObject);
  value.members_ = std::move(members);
  return value;
}

Value Value::Array(std::vector<Value> items) {
  Value value(Kind::kArray);
  value.items_ = std::move(items);
  return value;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

namespace {

// In pretty form: a line break and the indentation of `depth`.
void newLine(std::string& out, Format format, int depth) {
  if (format != Format::kPretty) return;
  out += '\n';
  out.append(size_t(depth), '\t');
}

}  // namespace

// The depth counts enclosing containers and matters only for indentation. In pretty form {"a":1}
// is written as the brace, a line break with one tab, "a" : 1, a line break without tabs, and the
// closing brace.
void Value::writeTo(std::string& out, Format format, int depth) const {
  const bool object = kind_ == Kind::kObject;
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kString:
      out += Quote(scalar_);
      return;
    case Kind::kLiteral:
      out += scalar_;
      return;
    case Kind::kObject:
    case Kind::kArray:
      break;
  }
  const size_t count = object ? members_.size() : items_.size();
  out += object ? '{' : '[';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    newLine(out, format, depth + 1);
    if (object) {
      out += Quote(members_[i].first);
      out += format == Format::kPretty ? " : " : ":";
    }
    (object ? members_[i].second : items_[i]).writeTo(out, format, depth + 1);
  }
  // Skipped for an empty container, which stays {} or [] in both forms.
  if (count > 0) newLine(out, format, depth);
  out += object ? '}' : ']';
}

std::string Write(const Value& value, Format format) {
  std::string out;
  value.writeTo(out, format, 0);
  return out;
}

}  // namespace hardenix::ctl::json
