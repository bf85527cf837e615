// SPDX-License-Identifier: LGPL-2.1-or-later
// JSON output of hardenixctl, in the two forms systemd's tools offer with --json: "short"
// (one line, no spaces) and "pretty" (one member per line, indented by tabs, " : " between a
// key and its value). Objects keep their members in the order they were added.
//
//   json::Value status = json::Value::Object({{"state", json::Value::String("open")}});
//   std::string line = json::Write(status, json::Format::kShort);  // {"state":"open"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hardenix::ctl::json {

enum class Format { kOff, kShort, kPretty };

// "short", "pretty" or "off"; nullopt for anything else.
std::optional<Format> ParseFormat(const std::string& text);

class Value {
 public:
  using Members = std::vector<std::pair<std::string, Value>>;

  static Value Null() { return Value(Kind::kNull); }
  static Value String(std::string text);
  static Value Number(int64_t number);
  static Value Bool(bool truth);
  static Value Object(Members members);
  static Value Array(std::vector<Value> items);

  friend std::string Write(const Value& value, Format format);

 private:
  enum class Kind { kNull, kString, kLiteral, kObject, kArray };
  explicit Value(Kind kind) : kind_(kind) {}
  void writeTo(std::string& out, Format format, int depth) const;

  Kind kind_;
  std::string scalar_;  // a string's text, a number's digits, or true/false
  Members members_;
  std::vector<Value> items_;
};

// `value` as text, without a final newline.
std::string Write(const Value& value, Format format);

// A JSON string literal of `text`.
std::string Quote(const std::string& text);

}  // namespace hardenix::ctl::json
