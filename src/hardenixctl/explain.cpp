// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's error texts and the bus's error names, each with the sentence the user sees.
#include "hardenixctl/explain.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "protocol/error_texts.h"

namespace hardenix::ctl {
namespace {

// An error of the bus itself: its name begins with `prefix`.
struct BusErrorSentence {
  std::string_view prefix;
  std::string_view sentence;
};

// The one error name the daemon answers failures with; its texts and their sentences come from
// the daemon's own table.
constexpr std::string_view kDaemonError = "com.velmor.DBus.Error.Unnamed";

// Errors of the bus itself, by name.
constexpr BusErrorSentence kBusErrors[] = {
    {"org.freedesktop.DBus.Error.ServiceUnknown",
     "The hardening daemon is not installed or cannot be started on this system."},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", "The hardening daemon is not running."},
    {"org.freedesktop.DBus.Error.Spawn.", "The hardening daemon could not be started."},
    {"org.freedesktop.DBus.Error.AccessDenied", "The system bus did not let this call through."},
    {"org.freedesktop.DBus.Error.NoReply", "The hardening daemon did not answer."},
    {"org.freedesktop.DBus.Error.Timeout", "The hardening daemon did not answer."},
    {"org.freedesktop.DBus.Error.Disconnected", "The connection to the system bus was lost."},
    {"org.freedesktop.DBus.Error.UnknownMethod",
     "The program that owns com.velmor.daemon.Hardenix does not offer this call."},
};

std::string withoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The sentence for the daemon's `text`, its values filled in, or "" for a text it never sends.
std::string daemonSentence(const std::string& text) {
  const protocol::ErrorText* row = protocol::Recognize(text);
  if (!row) return "";
  std::string sentence(row->sentence);
  const std::vector<std::string> values = protocol::ValuesIn(*row, text);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string mark = "{" + std::to_string(i + 1) + "}";
    if (const size_t at = sentence.find(mark); at != std::string::npos) {
      sentence.replace(at, mark.size(), withoutFinalNewline(values[i]));
    }
  }
  return sentence;
}

// The sentence for the bus error `name`, or "".
std::string busSentence(const std::string& name) {
  for (const BusErrorSentence& known : kBusErrors) {
    if (name.starts_with(known.prefix)) return std::string(known.sentence);
  }
  return "";
}

std::string cEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

std::string Explain(const bus::Error& err) {
  std::string sentence;
  if (err.received() && err.name() == kDaemonError) {
    sentence = daemonSentence(err.text());
  } else if (err.received()) {
    sentence = busSentence(err.name());
  }
  return sentence.empty() ? withoutFinalNewline(err.text()) : sentence;
}

std::string RawError(const bus::Error& err) {
  const std::string text = "\"" + cEscaped(err.text()) + "\"";
  if (err.received()) return err.name() + ": " + text;
  return text;
}

}  // namespace hardenix::ctl
