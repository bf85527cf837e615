// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit trail's records, their journal fields and the journal as their destination.
#include "hardening/audit.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>

#include "os/owned_fd.h"

namespace hardenix::audit {
namespace {

// Stands for a whole run of secret bytes, so neither the length of a secret nor the number of
// adjoining ones shows in the text.
constexpr char kHidden[] = "[hidden]";

// The result is a view into the caller's bytes and must not outlive them. Testing for empty first
// matters, as back() on an empty view is undefined.
std::string_view withoutTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Counts bytes, not characters. A shorter text comes back whole, since substr clamps the count to
// what is there.
std::string cut(std::string_view text) {
  return std::string(text.substr(0, kMaxRecordedText));
}

// "uid 0 (hardenixctl, pid 1234)"; what could not be learnt reads "unknown". A process names
// itself, so control characters in its name read "?": it cannot break the sentence's line.
std::string who(const Caller& caller) {
  const auto number = [](const std::optional<uint32_t>& n) {
    return n ? std::to_string(*n) : std::string("unknown");
  };
  std::string comm = caller.comm.empty() ? "unknown command" : caller.comm;
  // Taking each byte as unsigned keeps those from 0x80 up, such as the parts of a UTF-8 letter; as
  // a signed char they would be negative and turn into "?".
  std::replace_if(
      comm.begin(), comm.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }, '?');
  return "uid " + number(caller.uid) + " (" + comm + ", pid " + number(caller.pid) + ")";
}

// A reason as the end of a one-line sentence: ": <reason>." with line breaks made spaces and
// no blank at the end; just "." without a reason.
std::string because(std::string_view reason) {
  std::string line = cut(reason);
  std::replace(line.begin(), line.end(), '\n', ' ');
  // For a line of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
  // line is erased and the next test returns ".". A reason "denied\n" ends as ": denied.".
  line.erase(line.find_last_not_of(' ') + 1);
  if (line.empty()) return ".";
  if (line.back() != '.') line += '.';
  return ": " + line;
}

const char* word(SwitchOutcome outcome) {
  switch (outcome) {
    case SwitchOutcome::kSwitched:
      return "switched";
    case SwitchOutcome::kUnchanged:
      return "unchanged";
    case SwitchOutcome::kRefused:
      return "refused";
    case SwitchOutcome::kBusy:
      return "busy";
    // Leaves the switch for the return below, so a value outside the enumerators also reads
    // "failed".
    case SwitchOutcome::kFailed:
      break;
  }
  return "failed";
}

const char* word(LabelOutcome outcome) {
  switch (outcome) {
    case LabelOutcome::kChanged:
      return "changed";
    case LabelOutcome::kRefused:
      return "refused";
    case LabelOutcome::kFailed:
      break;
  }
  return "failed";
}

// Only the refused, busy and failed sentences carry the reason; the two successful outcomes drop
// whatever the record holds there.
std::string switchMessage(const SwitchRecord& record) {
  const std::string direction = record.enable ? "on" : "off";
  const std::string caller = who(record.caller);
  switch (record.outcome) {
    case SwitchOutcome::kSwitched:
      return "Hardening switched " + direction + " by " + caller + ".";
    case SwitchOutcome::kUnchanged:
      return "Hardening already " + direction + ", nothing switched for " + caller + ".";
    case SwitchOutcome::kRefused:
      return "Switching hardening " + direction + " refused for " + caller + because(record.reason);
    case SwitchOutcome::kBusy:
      return "Switching hardening " + direction + " gave up for " + caller + because(record.reason);
    case SwitchOutcome::kFailed:
      break;
  }
  return "Switching hardening " + direction + " failed for " + caller + because(record.reason);
}

// The new label value stays out of the sentence and is recorded only in its own field,
// HARDENIX_LABEL_VALUE.
std::string labelMessage(const LabelRecord& record) {
  const std::string label = "label " + std::to_string(record.labelType) + " of device type " +
                            std::to_string(record.deviceType);
  const std::string caller = who(record.caller);
  switch (record.outcome) {
    case LabelOutcome::kChanged:
      return "Changed " + label + " for " + caller + ".";
    case LabelOutcome::kRefused:
      return "Changing " + label + " refused for " + caller + because(record.reason);
    case LabelOutcome::kFailed:
      break;
  }
  return "Changing " + label + " failed for " + caller + because(record.reason);
}

// The fields every record has: the caller's and the call's duration.
void addCallFields(std::vector<std::string>& fields, const Caller& caller,
                   std::chrono::microseconds duration) {
  // An unknown uid or pid leaves its field out, so no number is made up for it, while the command
  // and bus name are written even when empty.
  if (caller.uid) fields.push_back("HARDENIX_CALLER_UID=" + std::to_string(*caller.uid));
  if (caller.pid) fields.push_back("HARDENIX_CALLER_PID=" + std::to_string(*caller.pid));
  fields.push_back("HARDENIX_CALLER_COMM=" + caller.comm);
  fields.push_back("HARDENIX_CALLER_BUS_NAME=" + caller.busName);
  fields.push_back("HARDENIX_DURATION_USEC=" + std::to_string(duration.count()));
}

class Journal final : public Trail {
 public:
  void Write(const std::vector<std::string>& fields) override {
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
      // The entries point into the strings of `fields`, which live until the send returns. The
      // cast is needed because iovec takes a non-const pointer; the send only reads. Each length
      // travels along, so a newline inside a value does not start another field.
      parts.push_back({const_cast<char*>(field.data()), field.size()});
    }
    // Without a journal the send fails, and the record is dropped: nothing else depends on it.
    (void)sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  }
};

// Lets a holder of a trail write to it without testing for null.
class Discard final : public Trail {
 public:
  void Write(const std::vector<std::string>&) override {}
};

}  // namespace

// Nothing here hides secrets: the script result is only cut to length, so text that may hold one
// has to go through Masked before it enters the record.
std::vector<std::string> Fields(const SwitchRecord& record) {
  // A switch already in the wanted state counts as done too. Done calls are logged at syslog level
  // 5 (notice), the others at 4 (warning).
  const bool done =
      record.outcome == SwitchOutcome::kSwitched || record.outcome == SwitchOutcome::kUnchanged;
  std::vector<std::string> fields = {
      std::string("MESSAGE_ID=") + kSwitchMessageId,
      "MESSAGE=" + switchMessage(record),
      done ? "PRIORITY=5" : "PRIORITY=4",
      std::string("HARDENIX_DIRECTION=") + (record.enable ? "on" : "off"),
      std::string("HARDENIX_OUTCOME=") + word(record.outcome),
      std::string("HARDENIX_AUTHORIZED=") + (record.authorized ? "yes" : "no"),
      "HARDENIX_STATE=" + record.state,
      "HARDENIX_SCRIPT_RESULT=" + cut(record.scriptResult),
  };
  addCallFields(fields, record.caller, record.duration);
  return fields;
}

std::vector<std::string> Fields(const LabelRecord& record) {
  std::vector<std::string> fields = {
      std::string("MESSAGE_ID=") + kLabelMessageId,
      "MESSAGE=" + labelMessage(record),
      record.outcome == LabelOutcome::kChanged ? "PRIORITY=5" : "PRIORITY=4",
      "HARDENIX_LABEL_TYPE=" + std::to_string(record.labelType),
      "HARDENIX_LABEL_VALUE=" + cut(record.value),
      std::string("HARDENIX_OUTCOME=") + word(record.outcome),
  };
  addCallFields(fields, record.caller, record.duration);
  return fields;
}

std::shared_ptr<Trail> JournalTrail() {
  return std::make_shared<Journal>();
}

std::shared_ptr<Trail> DiscardTrail() {
  return std::make_shared<Discard>();
}

// Marks every byte that belongs to an occurrence of a secret, then writes each run of marked
// bytes as one kHidden.
std::string HideSecrets(std::string_view text, std::span<const std::string_view> secrets,
                        size_t limit) {
  // Marks for all secrets are gathered before anything is written. With secrets "ab" and "bc", the
  // text "abc" becomes one "[hidden]"; replacing them one after the other would leave the "c".
  std::vector<bool> secret(text.size(), false);
  for (std::string_view s : secrets) {
    // An empty secret is found at every position but marks nothing.
    if (s.empty()) continue;
    // The search resumes one byte further on, not past the match, to catch occurrences that
    // overlap: "aba" in "ababa" is found at 0 and 2, which marks all five bytes.
    for (size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + 1)) {
      std::fill_n(secret.begin() + static_cast<std::ptrdiff_t>(at), s.size(), true);
    }
  }
  std::string hidden;
  // The limit is tested before each step and the placeholder is added whole, so the result can
  // exceed it by up to seven bytes.
  for (size_t i = 0; i < text.size() && hidden.size() < limit; ++i) {
    // Only the first byte of a marked run writes the placeholder: "pw=abc" with secret "abc" gives
    // "pw=[hidden]".
    if (!secret[i]) {
      hidden += text[i];
    } else if (i == 0 || !secret[i - 1]) {
      hidden += kHidden;
    }
  }
  return hidden;
}

std::string Masked(std::string_view text, std::initializer_list<std::string_view> secrets) {
  // Hiding comes before cutting: a secret straddling the cut would no longer match, and its first
  // part would stay readable. The cut then trims a placeholder that ran over the limit.
  return cut(HideSecrets(withoutTrailingNewlines(text), {secrets.begin(), secrets.size()},
                         kMaxRecordedText));
}

// Every failure, such as a process that has already ended, gives an empty name, which the sentence
// shows as "unknown command".
std::string ReadComm(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const os::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.open()) return "";
  char buffer[64];  // the kernel keeps at most 15 bytes and a newline
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  // Also keeps a negative count from being cast to a huge size below.
  if (n <= 0) return "";
  return std::string(withoutTrailingNewlines(std::string_view(buffer, static_cast<size_t>(n))));
}

}  // namespace hardenix::audit
