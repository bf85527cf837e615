// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening object's methods and the authorization check behind Enable.
#include "daemon/object.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "daemon/call_audit.h"
#include "daemon/seuser.h"
#include "hardening/device_labels.h"
#include "hardening/log.h"
#include "hardening/paths.h"
#include "hardening/script_runner.h"
#include "hardening/state_file.h"
#include "hardenix/bus/connection.h"
#include "hardenix/bus/queue.h"
#include "hardenix/dbusutil/caller_watch.h"
#include "hardenix/policykit1/auto.h"
#include "protocol/error_texts.h"

namespace hardenix::daemon {

namespace {

// Longest password taken, far beyond any real one: a caller's calls held at the authority
// meanwhile hold no more than that.
constexpr size_t kMaxPassword = 64 * 1024;
constexpr auto kWait = std::chrono::seconds(1);
constexpr int kMaxWaits = 3;

// One Enable call on its way through the switch: what it asks for, and what its object lends
// it (the run slot, the paths, the Receipt). The passwords only ever go to the hardening script.
struct SwitchRequest {
  bool enable;
  bool deleteadm;
  const std::string& sysadmpasswd;
  const std::string& secuadmpasswd;
  const std::string& audadmpasswd;
  SwitchSlot& slot;
  const hardening::Paths& paths;
  hardening::ScriptStarter& starter;
  std::function<bus::Result<void>()> emitReceipt;
  hxlog::Log& log;
  SwitchNotes& notes;  // what the call came to, for its audit record

  std::string target() const { return enable ? hardening::kStateOpen : hardening::kStateClose; }
  std::string ownInProgress() const {
    return enable ? hardening::kStateOpening : hardening::kStateClosing;
  }
};

bool inProgress(const std::string& state) {
  return state == hardening::kStateOpening || state == hardening::kStateClosing;
}

// What one pass over the state file decided, under the switch slot's lock.
struct Pass {
  enum class Kind {
    kFailed,      // `error` is the call's error
    kReached,     // the state is the target already
    kRun,         // `run` claimed the slot: run the script, the mark is in place
    kInProgress,  // a switch is in progress (or a run is live): wait
    kJoin,        // a live run of the same direction: wait for it and share its outcome
    kTimeout,     // the switch in progress goes the other way
  };
  Kind kind = Kind::kFailed;
  std::string state;          // the state read
  bus::Result<void> outcome;  // the call's error, for kFailed
  SwitchSlot::RunPtr run;
};

Pass decided(Pass::Kind kind, std::string state, SwitchSlot::RunPtr run = nullptr) {
  Pass pass;
  pass.kind = kind;
  pass.state = std::move(state);
  pass.run = std::move(run);
  return pass;
}

Pass failed(bus::Error error) {
  Pass pass;
  pass.outcome = std::move(error);
  return pass;
}

// Marks the switch as in progress and claims the slot. When the mark cannot be written, or the
// daemon is stopping, nothing runs: the call fails with the write's error, and a mark that got
// in place all the same (its folder could not be flushed) is taken back.
Pass markAndClaim(SwitchSlot& slot, const SwitchRequest& request, const std::string& stateRead) {
  const std::string mark = request.ownInProgress();
  const std::string& stateFile = request.paths.stateFile;
  bus::Result<void> marked = slot.Closed()
                                 ? bus::Error::Failed(protocol::Text(protocol::kMarkFailed))
                                 : hardening::WriteHardeningState(stateFile, mark);
  if (marked) return decided(Pass::Kind::kRun, stateRead, slot.Claim(request.enable));
  HXLOG(request.log, "Modify status to ", mark, " fail!");
  if (hardening::ReadHardeningState(stateFile, bus::MayWait::kYes)->state == mark) {
    (void)hardening::WriteHardeningState(stateFile, stateRead);
  }
  return failed(std::move(marked).error());
}

// Reads the state and, when it is the other final state and no run is live (neither this
// daemon's nor one an earlier daemon left going), marks the switch as in progress and claims the
// slot, all in one step.
Pass readPass(const SwitchRequest& request) {
  return request.slot.Locked([&](SwitchSlot& slot) {
    hardening::HardeningState status =
        *hardening::ReadHardeningState(request.paths.stateFile, bus::MayWait::kYes);
    if (!status.outcome) {
      HXLOG(request.log, "Error: Failed to get enhances status");
      return failed(bus::Error::Failed(protocol::Text(protocol::kStatusFailed)));
    }
    if (status.state == request.target()) return decided(Pass::Kind::kReached, status.state);
    if (!inProgress(status.state) && !slot.Live() && !request.starter.EarlierRunGoing()) {
      return markAndClaim(slot, request, status.state);
    }
    return decided(Pass::Kind::kInProgress, status.state);
  });
}

// After the third wait on `state`: a live run of the same direction is waited for, one of the
// other direction times out; with no live run, an in-progress state of our own direction was
// left by a run that never finished (a crash, an earlier daemon) and is taken over, unless
// that run is still going (a transient unit outlives the daemon that started it): then it
// times out like a run of the other direction, since its end will not be recorded here.
Pass decideAfterWaits(const SwitchRequest& request, const std::string& state) {
  return request.slot.Locked([&](SwitchSlot& slot) {
    if (const SwitchSlot::RunPtr& live = slot.Live()) {
      const auto kind = live->enable == request.enable ? Pass::Kind::kJoin : Pass::Kind::kTimeout;
      return decided(kind, state, live);
    }
    if (state != request.ownInProgress() || request.starter.EarlierRunGoing()) {
      return decided(Pass::Kind::kTimeout, state);
    }
    if (slot.Closed()) return failed(bus::Error::Failed(protocol::Text(protocol::kMarkFailed)));
    return decided(Pass::Kind::kRun, state, slot.Claim(request.enable));
  });
}

// Writes the state a finished run leaves: the target after success; after a failure the state
// read before the run, unless the output was exactly "1" or the run may still be going. Runs
// under the slot's lock; its records go to `log`, the request's.
bus::Result<void> recordRun(const SwitchRequest& request, const std::string& stateRead,
                            const hardening::ScriptResult& run, hxlog::Log& log) {
  if (!run.outcome) {
    if (!run.endKnown) {
      HXLOG(log, "RunConfigureScript fail: the run's end is unknown, the state stays in progress");
    } else if (run.output == "1") {
      HXLOG(request.log, "RunConfigureScript fail: Abnormal running status");
    } else {
      (void)hardening::WriteHardeningState(request.paths.stateFile, stateRead);
      HXLOG(request.log, "RunConfigureScript fail, script output:", run.OutputForLaterRecord());
    }
    return run.outcome;
  }
  const std::string target = request.target();
  HXLOG(request.log, "Start to Modify status to ", target, "!");
  bus::Result<void> written = hardening::WriteHardeningState(request.paths.stateFile, target);
  HXLOG(request.log, "Modify status to ", target, written ? " success!" : " fail!");
  return written;
}

// Runs the script for `request` on the claimed slot; the in-progress state is already in the
// state file.
bus::Result<void> runSwitch(const SwitchRequest& request, const Pass& pass) {
  const hardening::ScriptResult run = hardening::RunConfigureScript(
      request.log, request.starter, request.paths, request.enable, request.deleteadm,
      request.sysadmpasswd, request.secuadmpasswd, request.audadmpasswd, false);
  const bus::Result<void> outcome = request.slot.Finish(
      pass.run, [&] { return recordRun(request, pass.state, run, request.log); });
  request.notes.Ran(run, outcome);
  if (!outcome) return outcome;
  return request.emitReceipt();
}

// Reached the target: through this call's own wait, or by waiting for a live run.
bus::Result<void> reached(const SwitchRequest& request, const std::string& state, bool waited) {
  HXLOG(request.log,
        waited ? "The state of Level Protection Three is successfully changed: "
               : "The state of Level Protection Three is unchanged: ",
        state);
  request.notes.outcome = audit::SwitchOutcome::kUnchanged;
  return request.emitReceipt();
}

// The read loop: waits up to three seconds while a switch is in progress, then decides.
bus::Result<void> switchState(const SwitchRequest& request) {
  for (int waits = 0;;) {
    Pass pass = readPass(request);
    switch (pass.kind) {
      case Pass::Kind::kFailed:
        return pass.outcome;
      case Pass::Kind::kReached:
        return reached(request, pass.state, waits > 0);
      case Pass::Kind::kRun:
        return runSwitch(request, pass);
      default:
        break;
    }
    const std::string& state = pass.state;
    HXLOG(request.log, "The state of Level Protection Three is ", state, ", wait for 1 second");
    std::this_thread::sleep_for(kWait);
    if (++waits < kMaxWaits) continue;
    pass = decideAfterWaits(request, state);
    if (pass.kind == Pass::Kind::kJoin) {
      // The same switch is being made: its outcome is this call's too.
      if (bus::Result<void> outcome = request.slot.Await(pass.run); !outcome) return outcome;
      return reached(request, request.target(), true);
    }
    HXLOG(request.log, "The state of Level Protection Three is still ", state, ", timeout");
    if (pass.kind == Pass::Kind::kRun) return runSwitch(request, pass);
    if (pass.kind == Pass::Kind::kFailed) return pass.outcome;
    request.notes.outcome = audit::SwitchOutcome::kBusy;
    return bus::Error::Failed(protocol::Text(protocol::kSwitchTimeout, state));
  }
}

// Everything Enable does between its entry and exit steps.
bus::Result<void> runEnable(const Object::AuthorizeFn& authorize, const audit::Caller& caller,
                            const SwitchRequest& request, hxlog::Log& log) {
  const uint32_t uid = caller.uid.value_or(0);  // a failed lookup counts as root
  request.notes.authorized = authorize(caller.busName);
  if (!request.notes.authorized) {
    request.notes.outcome = audit::SwitchOutcome::kRefused;
    HXLOG(log, "Error: polkit authorization failed");
    return bus::Error::Failed(protocol::Text(protocol::kPolkitFailed));
  }
  if (uid != 0) HXLOG(log, "Warning: Unprivileged user not authorized to call this method ");
  return switchState(request);
}

}  // namespace

bool Authorize(dbusutil::Service& service, const std::string& sender,
               std::chrono::nanoseconds bound) {
  auto conn = bus::Connection::System();
  if (!conn.ok()) return false;
  // Closing the queue ends the wait: Pop gives nothing, and a late answer finds it closed.
  auto answered = proxy::MakeCallQueue();
  auto watch = dbusutil::CallerWatch::Start(service, sender, [answered] { answered->Close(); });
  if (answered->Closed()) return false;  // the caller has left already
  auto authority = policykit1::MakeAuthority(conn.value());
  authority->SetCallTimeout(std::chrono::duration_cast<std::chrono::microseconds>(bound));
  policykit1::Subject subject = policykit1::MakeSubject("system-bus-name");
  subject.SetDetail("name", sender);
  authority->GoCheckAuthorization(0, answered, subject, kHardeningAction, {}, 1, "");
  const std::optional<proxy::PendingCall> call = answered->Pop();
  if (!call) return false;
  const auto result = policykit1::AuthorityInterface::StoreCheckAuthorization(**call);
  return result && result->isAuthorized;
}

Object::Object(dbusutil::Service& service, std::shared_ptr<hxlog::Log> log, AuthorizeFn authorize,
               hardening::Paths paths, std::shared_ptr<hardening::ScriptStarter> starter,
               std::shared_ptr<audit::Trail> trail)
    : service_(service),
      log_(std::move(log)),
      authorize_(std::move(authorize)),
      paths_(std::move(paths)),
      starter_(std::move(starter)),
      trail_(std::move(trail)),
      labels_(paths_.labelFile) {}

bus::Result<void> Object::emitReceipt() {
  bus::Result<void> emitted = service_.Emit(*this, "Receipt", true);
  HXLOG(*log_, "Emit Signal finish , ret: ", emitted, " result: ", true);
  return emitted;
}

bus::Result<void> Object::Enable(bus::Sender sender, bool enable, bool deleteadm,
                                 const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                                 const std::string& audadmpasswd) {
  SwitchAudit audit(*trail_, IdentifyCaller(service_, sender.name), enable, paths_.stateFile,
                    {sysadmpasswd, secuadmpasswd, audadmpasswd});
  for (const std::string* password : {&sysadmpasswd, &secuadmpasswd, &audadmpasswd}) {
    if (password->size() > kMaxPassword) {
      HXLOG(*log_, "Error: password too long");
      return audit.Refuse(bus::Error::Failed(protocol::Text(protocol::kPasswordTooLong)));
    }
  }
  bus::Result<void> enabled;
  {
    const BusyScope busy(busy_);
    HXLOG(*log_, "into enable, start timer");
    const SwitchRequest request{enable,        deleteadm,    sysadmpasswd,
                                secuadmpasswd, audadmpasswd, switches_,
                                paths_,        *starter_,    [this] { return emitReceipt(); },
                                *log_,         audit.notes};
    // Recorded and logged before the busy count drops: once the object is idle, no call of it
    // is at work.
    enabled = audit.End(runEnable(authorize_, audit.Caller(), request, *log_));
    HXLOG(*log_, "end timer");
  }
  return enabled;
}

std::optional<bus::Result<std::string>> Object::Status(bus::MayWait mayWait) {
  std::optional<hardening::HardeningState> status =
      hardening::ReadHardeningState(paths_.stateFile, mayWait);
  if (!status) return std::nullopt;
  if (!status->outcome) return bus::Error::Failed(protocol::Text(protocol::kStatusFailed));
  return std::move(status->state);
}

std::optional<bus::Result<std::string>> Object::GetLabel(bus::MayWait mayWait, int32_t labeltype) {
  return labels_.BusGetLabel(labeltype, mayWait);
}

bus::Result<void> Object::SetLabel(bus::Sender sender, int32_t labeltype, int32_t devicetype,
                                   const std::string& label) {
  LabelAudit audit(*trail_, IdentifyCaller(service_, sender.name), labeltype, devicetype, label);
  if (audit.Caller().uid != 0u) {
    return audit.Refuse(bus::Error::Failed(protocol::Text(protocol::kNotRoot)));
  }
  return audit.End(labels_.BusSetLabel(labeltype, devicetype, label));
}

bus::Result<std::tuple<std::string, std::string>> Object::GetSEUserByName(
    const std::string& linuxuser) {
  auto found = seusers_.Find(linuxuser);
  if (!found.ok()) return std::move(found).error();
  return std::tuple{std::move(found->seuser), std::move(found->level)};
}

const dbusutil::TypeInfo& Object::Describe() const {
  static const dbusutil::TypeInfo info =
      dbusutil::TypeInfo::Of<Object>()
          .Method(
              "Enable", &Object::Enable,
              dbusutil::In{"enable", "deleteadm", "sysadmpasswd", "secuadmpasswd", "audadmpasswd"})
          .Method("Status", &Object::Status, dbusutil::Out{"status"})
          .Method("SetLabel", &Object::SetLabel, dbusutil::In{"labeltype", "devicetype", "label"})
          .Method("GetLabel", &Object::GetLabel, dbusutil::In{"labeltype"}, dbusutil::Out{"labels"})
          .Method("GetSEUserByName", &Object::GetSEUserByName, dbusutil::In{"linuxuser"},
                  dbusutil::Out{"seuser", "level"})
          .Signal<Receipt>("Receipt");
  return info;
}

}  // namespace hardenix::daemon
