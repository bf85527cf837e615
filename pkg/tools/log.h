// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's process-wide log.
//
// One record per HXLOG call: local date and time ("YYYY/MM/DD HH:MM:SS"), the base name and
// line of the source file holding the call, ": ", the parts joined by single spaces, a newline.
// Parts may be strings, booleans (true/false), integers and error values (their message; an
// absent error prints as "<nil>"). Each record goes to the output descriptor in one write under
// a lock, so records of concurrent tasks never mix. The output is standard error until the
// daemon (or a test) sets another descriptor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "hardenix/bus/error.h"

namespace hxlog {

// Makes `fd` the log's output. The caller keeps ownership of the descriptor.
void SetOutput(int fd);
// The descriptor records currently go to.
int Output();

// Writes one finished message as a record.
void WriteRecord(std::string_view file, int line, std::string_view message);

template <class T>
void AppendPart(std::string& out, const T& part) {
  if constexpr (std::is_same_v<T, bool>) {
    out += part ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(part);
  } else if constexpr (std::is_same_v<T, bus::Err>) {
    out += part.Text();
  } else if constexpr (std::is_same_v<T, bus::MaybeErr>) {
    out += part ? part->Text() : std::string("<nil>");
  } else {
    out += std::string_view(part);
  }
}

// Joins the parts with single spaces, whatever they hold.
template <class First, class... Rest>
std::string JoinParts(const First& first, const Rest&... rest) {
  std::string message;
  AppendPart(message, first);
  ((message += ' ', AppendPart(message, rest)), ...);
  return message;
}

}  // namespace hxlog

// Logs one record from the calling line: HXLOG("error code:", output);
#define HXLOG(...) ::hxlog::WriteRecord(__FILE__, __LINE__, ::hxlog::JoinParts(__VA_ARGS__))
