// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit of the daemon's Enable and SetLabel calls: the caller's identity and the record
// each call leaves.
#include "daemon/call_audit.h"

#include <string>
#include <utility>

#include "hardening/state_file.h"

namespace hardenix::daemon {
namespace {

// Gathers what is known of one call and writes it to the trail as a single record when the call
// ends. The caller is identified first, then the audit object is built and its clock starts. For a
// switch, the steps fill in the notes along the way, and they must do so before End, which copies
// them into the record. End and Refuse each write a record and return the call's result, so a call
// goes through just one of them.
template <class T>
std::optional<uint32_t> known(const bus::Result<T>& answer) {
  if (!answer.ok()) return std::nullopt;
  return answer.value();
}

std::string errorText(const bus::Result<void>& result) {
  return result ? std::string() : result.error().text();
}

}  // namespace

audit::Caller IdentifyCaller(dbusutil::Service& service, const std::string& busName) {
  audit::Caller caller{busName, known(service.GetConnUID(busName)),
                       known(service.GetConnPID(busName)), ""};
  // The uid and pid lookups fail independently; without a pid the command name stays empty.
  if (caller.pid) caller.comm = audit::ReadComm(static_cast<pid_t>(*caller.pid));
  return caller;
}

CallAudit::CallAudit(audit::Trail& trail, audit::Caller caller)
    : trail_(trail), caller_(std::move(caller)) {}

// The steady clock keeps the duration right when the system time is changed.
std::chrono::microseconds CallAudit::elapsed() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start_);
}

// A run that succeeded is told by its output, whose newlines mean nothing; a failed one by the
// error the call answers for it.
void SwitchNotes::Ran(const hardening::ScriptResult& run, const bus::Result<void>& recorded) {
  if (!run.outcome) {
    scriptResult = run.outcome.error().text();
  } else {
    scriptResult = run.output;
    std::erase(scriptResult, '\n');
  }
  // The script's success is not enough: output "0\n" with a failed state write is noted as result
  // "0" and kFailed.
  outcome = recorded ? audit::SwitchOutcome::kSwitched : audit::SwitchOutcome::kFailed;
}

SwitchAudit::SwitchAudit(audit::Trail& trail, audit::Caller caller, bool enable,
                         std::string stateFile, std::array<std::string_view, 3> secrets)
    : CallAudit(trail, std::move(caller)),
      enable_(enable),
      stateFile_(std::move(stateFile)),
      secrets_(secrets) {}

std::string SwitchAudit::masked(std::string_view text) const {
  return audit::Masked(text, {secrets_[0], secrets_[1], secrets_[2]});
}

bus::Result<void> SwitchAudit::End(bus::Result<void> result) {
  // Read without waiting: a state file that is no plain file leaves the state unknown here.
  const std::optional<hardening::HardeningState> after =
      hardening::ReadHardeningState(stateFile_, bus::MayWait::kNo);
  // A failed read records an empty state, so the word that comes with the error is not taken for
  // the real one.
  audit::SwitchRecord record{.caller = caller_,
                             .enable = enable_,
                             .outcome = notes.outcome,
                             .authorized = notes.authorized,
                             .state = after && after->outcome ? after->state : "",
                             .scriptResult = masked(notes.scriptResult),
                             .reason = masked(errorText(result)),
                             .duration = elapsed()};
  trail_.Write(audit::Fields(record));
  return result;
}

bus::Result<void> SwitchAudit::Refuse(bus::Error error) {
  // Set before End, which copies the notes. The authorized flag is left as it stands, false for a
  // call refused before the polkit check.
  notes.outcome = audit::SwitchOutcome::kRefused;
  return End(std::move(error));
}

// The value is kept as a view, so the caller's string must outlive this object.
LabelAudit::LabelAudit(audit::Trail& trail, audit::Caller caller, int32_t labelType,
                       int32_t deviceType, std::string_view value)
    : CallAudit(trail, std::move(caller)),
      labelType_(labelType),
      deviceType_(deviceType),
      value_(value) {}

bus::Result<void> LabelAudit::write(audit::LabelOutcome outcome, bus::Result<void> result) {
  // Only the recorded copy of the value is cut to kMaxRecordedText; a shorter one is kept whole.
  audit::LabelRecord record{.caller = caller_,
                            .labelType = labelType_,
                            .deviceType = deviceType_,
                            .value = std::string(value_.substr(0, audit::kMaxRecordedText)),
                            .outcome = outcome,
                            .reason = errorText(result),
                            .duration = elapsed()};
  trail_.Write(audit::Fields(record));
  return result;
}

bus::Result<void> LabelAudit::End(bus::Result<void> result) {
  // Read before the move below: within one call's arguments, the result could be moved from before
  // it is tested.
  const auto outcome = result ? audit::LabelOutcome::kChanged : audit::LabelOutcome::kFailed;
  return write(outcome, std::move(result));
}

bus::Result<void> LabelAudit::Refuse(bus::Error error) {
  return write(audit::LabelOutcome::kRefused, std::move(error));
}

}  // namespace hardenix::daemon
