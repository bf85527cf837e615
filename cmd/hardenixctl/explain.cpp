// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's error texts and the bus's error names, each with the sentence the user sees.
#include "cmd/hardenixctl/explain.h"

#include <cstdio>
#include <string_view>

namespace ctl {
namespace {

// One known text: it begins with `prefix`; the value after the prefix, up to `until` (or the
// end of the text), takes the place of "{}" in `sentence`.
struct Known {
  // Compared from the first byte and case-sensitively; a text that merely contains the prefix
  // further on does not match.
  std::string_view prefix;
  std::string_view sentence;
  // Left empty, the value runs to the end of the text.
  std::string_view until = "";
};

// The one error name the daemon answers failures with, and its texts.
constexpr std::string_view kDaemonError = "com.velmor.DBus.Error.Unnamed";
// The first matching entry wins, so an entry whose prefix begins another entry's prefix must come
// after it.
constexpr Known kDaemonTexts[] = {
    {"polkit authorization failed",
     "You are not allowed to switch the hardening, or the authentication was cancelled."},
    {"Failed to get enhances status",
     "The state file /etc/hardenix/state/Enable is missing, or it does not hold exactly one of "
     "open, close, opening and closing."},
    {"The state of Level Protection Three is still ",
     "Another switch is still in progress (the state is {}). If none is, see RECOVERY in "
     "hardenix-daemon(8).",
     ", timeout"},
    {"Abnormal running status :", "The hardening script reported an abnormal running state."},
    {"Configuration / restore authentication failed :",
     "The hardening script could not configure or restore authentication."},
    {"Configuration / restore of autonomous access control failed :",
     "The hardening script could not configure or restore discretionary access control."},
    {"Failed to configure / restore tags and enforce access control :",
     "The hardening script could not configure or restore labels and mandatory access control."},
    {"Configuration / restore security audit failed :",
     "The hardening script could not configure or restore the security audit."},
    {"Failed to configure / restore data integrity :",
     "The hardening script could not configure or restore data integrity."},
    {"Failed to configure / restore data confidentiality :",
     "The hardening script could not configure or restore data confidentiality."},
    {"Failed to configure / restore network security :",
     "The hardening script could not configure or restore network security."},
    {"Configuration / restore run security failed :",
     "The hardening script could not configure or restore run-time security."},
    {"Failed to configure / restore resource utilization :",
     "The hardening script could not configure or restore resource limits."},
    {"Failed to configure / restore user login access control :",
     "The hardening script could not configure or restore login access control."},
    {"Failed to configure / restore trusted metrics :",
     "The hardening script could not configure or restore trusted measurement."},
    {"error output: ", "The hardening script did not answer with a result code."},
    {"exit status ", "The hardening script failed with exit status {}.", ":"},
    {"signal: ", "The hardening script was ended by a signal ({}).", ":"},
    {"Failed to modify the third-level reinforcement state",
     "The hardening was switched, but its new state could not be written to "
     "/etc/hardenix/state/Enable."},
    {"Unprivileged user , not authorized to call this method", "Only root may change the labels."},
    {"This device match type does not exist\xEF\xBC\x9A",
     "There is no device type {}: the device types are 1 and 2."},
    {"No such mount match type exists\xEF\xBC\x9A",
     "There is no label kind {}: kind 1 is rootcontext, kind 2 is defcontext."},
    {"The label file holds no labels for device type ",
     "The label file /etc/hardenix/label/Labels is missing or has no device type {}."},
    {"No label of kind ", "The label file /etc/hardenix/label/Labels has no label of kind {}.",
     " has been read"},
    {"Failed to getseuserbyname", "SELinux knows no user for this account."},
};

// Errors of the bus itself, by name.
constexpr Known kBusErrors[] = {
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

// Drops one newline at most, so "a\n\n" keeps its first; empty text is returned as it is.
std::string withoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The sentence of the first entry whose prefix `text` begins with, or "" when none does.
std::string match(const std::string& text, const auto& table) {
  for (const Known& known : table) {
    if (!text.starts_with(known.prefix)) continue;
    // The newline goes before the cut at `until`, so a value that runs to the end of the text does
    // not break the sentence in two. "exit status 3: denied\n" leaves "3: denied" here and "3"
    // after the cut at ":".
    std::string rest = withoutFinalNewline(text.substr(known.prefix.size()));
    // When `until` does not occur, find gives npos and substr keeps the whole rest.
    if (!known.until.empty()) rest = rest.substr(0, rest.find(known.until));
    std::string sentence(known.sentence);
    // Only the first "{}" is filled. A sentence without one drops the value, so details after such
    // a prefix show up only through RawError.
    if (const size_t at = sentence.find("{}"); at != std::string::npos) {
      sentence.replace(at, 2, rest);
    }
    return sentence;
  }
  // Empty means unknown to the caller, so no table entry may have an empty sentence.
  return "";
}

// Keeps the text on one line and its quotes unambiguous: a tab becomes \x09 and a quote gets a
// backslash. Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
std::string cEscaped(const std::string& text) {
  std::string out;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
  // the test for c < 0x20 and be escaped as control characters.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      // The longest result is four characters and the terminating null, as in \x1b.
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

// Picks the table by the kind of error. The daemon uses one name for its failures, so only the
// text tells them apart; other bus errors are told apart by name. An error that carries no bus
// error, or one that no entry matches, is shown in its own words.
std::string Explain(const bus::Err& err) {
  const auto& busError = err.BusError();
  std::string sentence;
  if (busError && busError->name == kDaemonError) {
    sentence = match(err.Text(), kDaemonTexts);
  } else if (busError) {
    // Names are matched by prefix too, so the entry ending in "Spawn." covers that whole family,
    // such as org.freedesktop.DBus.Error.Spawn.ChildExited.
    sentence = match(busError->name, kBusErrors);
  }
  return sentence.empty() ? withoutFinalNewline(err.Text()) : sentence;
}

// Gives the error untranslated, for example org.freedesktop.DBus.Error.NoReply: "text", or just
// the quoted text when there is no bus error. Unlike Explain it keeps a final newline, visible as
// \n.
std::string RawError(const bus::Err& err) {
  const std::string text = "\"" + cEscaped(err.Text()) + "\"";
  if (const auto& busError = err.BusError()) return busError->name + ": " + text;
  return text;
}

}  // namespace ctl
