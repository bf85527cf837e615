// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit of one Enable or SetLabel call (hardening/audit.h): who made it, learnt when the
// call arrives (the bus driver gives the caller's uid and pid, /proc its command name), what
// the call came to, noted by the steps that decide it, and one record written to the object's
// trail on the way out, whichever way that is.
//
//   SwitchAudit audit(*trail_, IdentifyCaller(service_, sender.name), enable, stateFile,
//                     {sysadmpasswd, secuadmpasswd, audadmpasswd});
//   ... audit.notes.authorized = ...; audit.notes.outcome = audit::SwitchOutcome::kSwitched;
//   return audit.End(result);   // writes the record, gives back `result`
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "hardening/audit.h"
#include "hardening/script_runner.h"
#include "hardenix/bus/error.h"
#include "hardenix/dbusutil/service.h"

namespace hardenix::daemon {

// The caller with unique name `busName`: its uid and pid as the bus driver knows them (left
// unknown when it cannot tell, as for a caller that has left) and its command name.
audit::Caller IdentifyCaller(dbusutil::Service& service, const std::string& busName);

// What one call's audit holds in common: where its record goes, the caller and when it began.
class CallAudit {
 public:
  CallAudit(const CallAudit&) = delete;
  CallAudit& operator=(const CallAudit&) = delete;
  const audit::Caller& Caller() const { return caller_; }

 protected:
  CallAudit(audit::Trail& trail, audit::Caller caller);
  std::chrono::microseconds elapsed() const;

  audit::Trail& trail_;
  const audit::Caller caller_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What an Enable call came to, noted by the steps of the switch as they decide it.
struct SwitchNotes {
  // Stays kFailed unless a step says otherwise: every way out not noted is a failure.
  audit::SwitchOutcome outcome = audit::SwitchOutcome::kFailed;
  bool authorized = false;
  std::string scriptResult;  // as the run left it, secrets and all: masked when recorded

  // Notes the end of this call's own run of the script and what the run came to.
  void Ran(const hardening::ScriptResult& run, const bus::Result<void>& recorded);
};

class SwitchAudit : public CallAudit {
 public:
  // `secrets` (the passwords) are masked in every text recorded, and must outlive the audit.
  SwitchAudit(audit::Trail& trail, audit::Caller caller, bool enable, std::string stateFile,
              std::array<std::string_view, 3> secrets);
  // Writes the record of the call ending with `result` and gives `result` back.
  bus::Result<void> End(bus::Result<void> result);
  // The same for a call refused before it got anywhere.
  bus::Result<void> Refuse(bus::Error error);

  SwitchNotes notes;

 private:
  std::string masked(std::string_view text) const;

  const bool enable_;
  const std::string stateFile_;
  const std::array<std::string_view, 3> secrets_;
};

class LabelAudit : public CallAudit {
 public:
  LabelAudit(audit::Trail& trail, audit::Caller caller, int32_t labelType, int32_t deviceType,
             std::string_view value);
  // Writes the record of the call ending with `result` and gives `result` back.
  bus::Result<void> End(bus::Result<void> result);
  // The same for a caller that may not change labels.
  bus::Result<void> Refuse(bus::Error error);

 private:
  bus::Result<void> write(audit::LabelOutcome outcome, bus::Result<void> result);

  const int32_t labelType_;
  const int32_t deviceType_;
  const std::string_view value_;
};

}  // namespace hardenix::daemon
