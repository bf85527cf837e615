// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit trail: one structured journal record per attempt to switch the hardening (Enable)
// or to change a label (SetLabel), naming the caller, beside the daemon's own log file, which
// names no caller and stays as it is.
//
// A record is a list of journal fields ("NAME=value"): MESSAGE_ID tells the two kinds apart
// (kSwitchMessageId, kLabelMessageId), MESSAGE is one readable sentence, PRIORITY is 5 (notice)
// for a switch made or a label changed and for a switch that found nothing to do, 4 (warning)
// otherwise, and the HARDENIX_* fields carry the details: direction, outcome, authorisation, the
// state file afterwards, the script's result, the caller (uid, pid, command, unique bus name)
// and how long the call took. No record ever holds a password: none is handed in here, and
// every text that came from the script passes through Masked first.
//
// The object writes each record to the Trail it is given. The daemon's is the journal
// (JournalTrail): without one (no socket at /run/systemd/journal/socket) the record is dropped
// and nothing else changes. Tests give a Trail that keeps what would have been written.
//
//   audit::SwitchRecord record{.caller = caller, .enable = true,
//                              .outcome = audit::SwitchOutcome::kSwitched, ...};
//   trail.Write(audit::Fields(record));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hardenix::audit {

inline constexpr char kSwitchMessageId[] = "d97551085eb0422da996cdb03a5c5ac8";
inline constexpr char kLabelMessageId[] = "a86284cd079f47ab969ebb40bc6a5e9e";

// Who made a call, as far as the bus driver and /proc could tell.
struct Caller {
  std::string busName;  // the unique name, ":1.42"
  std::optional<uint32_t> uid;
  std::optional<uint32_t> pid;
  std::string comm;  // the process's command name; empty when it could not be read
};

enum class SwitchOutcome {
  kSwitched,   // this call ran the script and the state is now the one asked for
  kUnchanged,  // the state was the one asked for already, or became it by another call's run
  kRefused,    // the caller may not switch the hardening (or sent what is never taken)
  kFailed,     // the switch was tried and did not succeed, or the state could not be read
  kBusy,       // another switch kept going past the wait
};

struct SwitchRecord {
  Caller caller;
  bool enable = false;
  SwitchOutcome outcome = SwitchOutcome::kFailed;
  bool authorized = false;
  std::string state;         // the state word afterwards; empty when it could not be read
  std::string scriptResult;  // empty when this call did not run the script
  std::string reason;        // why a switch was refused, failed or gave up; empty otherwise
  std::chrono::microseconds duration{0};
};

enum class LabelOutcome { kChanged, kRefused, kFailed };

struct LabelRecord {
  Caller caller;
  int32_t labelType = 0;
  int32_t deviceType = 0;
  std::string value;  // the label asked for; its first kMaxRecordedText bytes
  LabelOutcome outcome = LabelOutcome::kFailed;
  std::string reason;  // why it was refused or failed; empty otherwise
  std::chrono::microseconds duration{0};
};

// The longest text a record takes from a caller or the script (a label, a script's result, a
// reason): longer ones are cut, so that no call can push megabytes into the journal.
inline constexpr size_t kMaxRecordedText = 4096;

// The journal fields of a record, "NAME=value" each, MESSAGE_ID first.
std::vector<std::string> Fields(const SwitchRecord& record);
std::vector<std::string> Fields(const LabelRecord& record);

// Where records go.
class Trail {
 public:
  virtual ~Trail() = default;
  // Writes one record. Never fails as far as its caller is concerned: a record that cannot be
  // written is dropped.
  virtual void Write(const std::vector<std::string>& fields) = 0;
};

// The journal: each record in one sd_journal_sendv.
std::shared_ptr<Trail> JournalTrail();
// A trail that drops every record: for an object whose calls need no audit (in-process tests).
std::shared_ptr<Trail> DiscardTrail();

// `text` with every occurrence of each non-empty secret replaced by "[hidden]" (occurrences may
// overlap: each run of bytes that belongs to one or more is one "[hidden]"), written up to
// about `limit` bytes.
std::string HideSecrets(std::string_view text, std::span<const std::string_view> secrets,
                        size_t limit = std::string::npos);
// HideSecrets cut to kMaxRecordedText bytes (the cut made after the replacement, so no part of
// a secret survives at the end), and without trailing newlines.
std::string Masked(std::string_view text, std::initializer_list<std::string_view> secrets);

// The command name of process `pid` (/proc/PID/comm, without its newline); empty when the
// process is gone or the file cannot be read. Reads at most a few dozen bytes.
std::string ReadComm(pid_t pid);

}  // namespace hardenix::audit
