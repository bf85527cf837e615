// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening object's methods and the authorization check behind Enable.
#include "pkg/serve/method.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/err.h"
#include "hardenix/policykit1/auto.h"
#include "pkg/serve/serve.h"
#include "pkg/serve/seuser.h"
#include "pkg/tools/device_labels.h"
#include "pkg/tools/log.h"
#include "pkg/tools/paths.h"
#include "pkg/tools/script_runner.h"
#include "pkg/tools/state_file.h"

namespace serve {

namespace {

constexpr char kStatusFailed[] = "Failed to get enhances status\n";
constexpr char kPolkitFailed[] = "polkit authorization failed\n";
constexpr char kNotRoot[] = "Unprivileged user , not authorized to call this method \n";
constexpr char kMarkFailed[] = "Failed to modify the third-level reinforcement state\n";
constexpr char kPasswordTooLong[] =
    "Password too long: each of the three may hold at most 65536 bytes\n";
// Longest password taken, far beyond any real one: a caller's calls held at the authority
// meanwhile hold no more than that.
constexpr size_t kMaxPassword = 64 * 1024;
constexpr auto kWait = std::chrono::seconds(1);
constexpr int kMaxWaits = 3;

// One Enable request. The passwords only ever go to the hardening script.
struct switchRequest {
  bool enable;
  bool deleteadm;
  const std::string& sysadmpasswd;
  const std::string& secuadmpasswd;
  const std::string& audadmpasswd;

  std::string target() const { return enable ? tools::kStateOpen : tools::kStateClose; }
  std::string ownInProgress() const { return enable ? tools::kStateOpening : tools::kStateClosing; }
};

// Whether a handler on the bus connection's I/O thread may read `path` there: only a plain file
// is read at once. Anything else (a pipe, a device, a path that cannot be looked at) may keep
// the reader waiting, so the call goes to a worker thread, where it may wait.
bool quickToRead(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A Status or GetLabel call on the I/O thread whose file is not quick to read goes to a worker.
bool handOverFor(const std::string& path) {
  return bus::HandlerOnIoThread() && !quickToRead(path);
}

bool inProgress(const std::string& state) {
  return state == tools::kStateOpening || state == tools::kStateClosing;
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
  std::string state;  // the state read
  bus::MaybeErr error;
  SwitchSlot::RunPtr run;
};

Pass decided(Pass::Kind kind, std::string state, SwitchSlot::RunPtr run = nullptr) {
  Pass pass;
  pass.kind = kind;
  pass.state = std::move(state);
  pass.run = std::move(run);
  return pass;
}

Pass failed(bus::Err error) {
  Pass pass;
  pass.error = std::move(error);
  return pass;
}

// Marks the switch as in progress and claims the slot. When the mark cannot be written, or the
// daemon is stopping, nothing runs: the call fails with the write's error, and a mark that got
// in place all the same (its folder could not be flushed) is taken back.
Pass markAndClaim(SwitchSlot& slot, const switchRequest& request, const std::string& stateRead) {
  const std::string mark = request.ownInProgress();
  bus::MaybeErr err = slot.Closed() ? bus::Err::Msg(kMarkFailed) : tools::ModifyEnhanceStatus(mark);
  if (!err) return decided(Pass::Kind::kRun, stateRead, slot.Claim(request.enable));
  HXLOG("Modify status to ", mark, " fail!");
  if (tools::GetEnhanceStatus().state == mark) (void)tools::ModifyEnhanceStatus(stateRead);
  return failed(std::move(*err));
}

// Reads the state and, when it is the other final state and no run is live, marks the switch
// as in progress and claims the slot, all in one step.
Pass readPass(const switchRequest& request) {
  return Switches().Locked([&](SwitchSlot& slot) {
    tools::EnhanceStatus status = tools::GetEnhanceStatus();
    if (status.error) {
      HXLOG("Error: Failed to get enhances status");
      return failed(bus::Err::Msg(kStatusFailed));
    }
    if (status.state == request.target()) return decided(Pass::Kind::kReached, status.state);
    if (!inProgress(status.state) && !slot.Live()) {
      return markAndClaim(slot, request, status.state);
    }
    return decided(Pass::Kind::kInProgress, status.state);
  });
}

// After the third wait on `state`: a live run of the same direction is waited for, one of the
// other direction times out; with no live run, an in-progress state of our own direction was
// left by a run that never finished (a crash, an earlier daemon) and is taken over.
Pass decideAfterWaits(const switchRequest& request, const std::string& state) {
  return Switches().Locked([&](SwitchSlot& slot) {
    if (const SwitchSlot::RunPtr& live = slot.Live()) {
      const auto kind = live->enable == request.enable ? Pass::Kind::kJoin : Pass::Kind::kTimeout;
      return decided(kind, state, live);
    }
    if (state != request.ownInProgress()) return decided(Pass::Kind::kTimeout, state);
    if (slot.Closed()) return failed(bus::Err::Msg(kMarkFailed));
    return decided(Pass::Kind::kRun, state, slot.Claim(request.enable));
  });
}

bus::MaybeErr emitReceipt(Object& object) {
  bus::MaybeErr err = bus::Err::Msg("no bus service");
  if (auto service = GetService(); service.ok()) {
    err = service.value()->conn->Emit(object, "Receipt", true);
  }
  HXLOG("Emit Signal finish , ret: ", err, " result: ", true);
  return err;
}

// Writes the state a finished run leaves: the target after success; after a failure the state
// read before the run, unless the output was exactly "1". Runs under the slot's lock.
bus::MaybeErr recordRun(const switchRequest& request, const std::string& stateRead,
                        const tools::ScriptResult& run) {
  if (run.error) {
    if (run.output == "1") {
      HXLOG("RunConfigureScript fail: Abnormal running status");
    } else {
      (void)tools::ModifyEnhanceStatus(stateRead);
      HXLOG("RunConfigureScript fail, script output:", run.OutputForLaterRecord());
    }
    return run.error;
  }
  const std::string target = request.target();
  HXLOG("Start to Modify status to ", target, "!");
  bus::MaybeErr written = tools::ModifyEnhanceStatus(target);
  HXLOG("Modify status to ", target, written ? " fail!" : " success!");
  return written;
}

// Runs the script for `request` on the claimed slot; the in-progress state is already in the
// state file.
bus::MaybeErr runSwitch(Object& object, const switchRequest& request, const Pass& pass) {
  const tools::ScriptResult run =
      tools::RunConfigureScript(request.enable, request.deleteadm, request.sysadmpasswd,
                                request.secuadmpasswd, request.audadmpasswd, false);
  const bus::MaybeErr outcome =
      Switches().Finish(pass.run, [&] { return recordRun(request, pass.state, run); });
  if (outcome) return outcome;
  return emitReceipt(object);
}

// Reached the target: through this call's own wait, or by waiting for a live run.
bus::MaybeErr reached(Object& object, const std::string& state, bool waited) {
  HXLOG(waited ? "The state of Level Protection Three is successfully changed: "
               : "The state of Level Protection Three is unchanged: ",
        state);
  return emitReceipt(object);
}

// The read loop: waits up to three seconds while a switch is in progress, then decides.
bus::MaybeErr switchState(Object& object, const switchRequest& request) {
  for (int waits = 0;;) {
    Pass pass = readPass(request);
    switch (pass.kind) {
      case Pass::Kind::kFailed:
        return pass.error;
      case Pass::Kind::kReached:
        return reached(object, pass.state, waits > 0);
      case Pass::Kind::kRun:
        return runSwitch(object, request, pass);
      default:
        break;
    }
    const std::string& state = pass.state;
    HXLOG("The state of Level Protection Three is ", state, ", wait for 1 second");
    std::this_thread::sleep_for(kWait);
    if (++waits < kMaxWaits) continue;
    pass = decideAfterWaits(request, state);
    if (pass.kind == Pass::Kind::kJoin) {
      // The same switch is being made: its outcome is this call's too.
      if (bus::MaybeErr outcome = Switches().Await(pass.run)) return outcome;
      return reached(object, request.target(), true);
    }
    HXLOG("The state of Level Protection Three is still ", state, ", timeout");
    if (pass.kind == Pass::Kind::kRun) return runSwitch(object, request, pass);
    if (pass.kind == Pass::Kind::kFailed) return pass.error;
    return bus::Err::Msg("The state of Level Protection Three is still " + state + ", timeout\n");
  }
}

// Everything Enable does between its entry and exit steps.
bus::MaybeErr runEnable(Object& object, const std::string& sender, const switchRequest& request) {
  auto service = GetService();
  uint32_t uid = 0;  // a failed lookup counts as root
  if (service.ok()) {
    if (auto found = service.value()->conn->GetConnUID(sender); found.ok()) uid = found.value();
  }
  if (!Authorize(sender)) {
    HXLOG("Error: polkit authorization failed");
    return bus::Err::Msg(kPolkitFailed);
  }
  if (uid != 0) HXLOG("Warning: Unprivileged user not authorized to call this method ");
  return switchState(object, request);
}

}  // namespace

bool Authorize(const std::string& sender) {
  auto conn = bus::Connection::System();
  if (!conn.ok()) return false;
  auto authority = policykit1::NewAuthority(conn.value());
  policykit1::Subject subject = policykit1::MakeSubject("system-bus-name");
  subject.SetDetail("name", sender);
  auto [result, err] = authority->CheckAuthorization(0, subject, kHardeningAction, {}, 1, "");
  return !err && result.IsAuthorized;
}

bus::Error Object::Enable(bus::Sender sender, bool enable, bool deleteadm,
                          const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                          const std::string& audadmpasswd) {
  for (const std::string* password : {&sysadmpasswd, &secuadmpasswd, &audadmpasswd}) {
    if (password->size() > kMaxPassword) {
      HXLOG("Error: password too long");
      return dbusutil::ToError(bus::Err::Msg(kPasswordTooLong));
    }
  }
  bus::MaybeErr err;
  {
    const BusyScope busy;
    HXLOG("into enable, start timer");
    const switchRequest request{enable, deleteadm, sysadmpasswd, secuadmpasswd, audadmpasswd};
    err = runEnable(*this, sender.name, request);
  }
  HXLOG("end timer");
  return dbusutil::ToError(err);
}

std::tuple<std::string, bus::Error> Object::Status() {
  if (handOverFor(tools::GetPaths().stateFile)) return {"", bus::RunOnWorker()};
  tools::EnhanceStatus status = tools::GetEnhanceStatus();
  if (status.error) return {"", dbusutil::ToError(bus::Err::Msg(kStatusFailed))};
  return {status.state, {}};
}

std::tuple<std::string, bus::Error> Object::GetLabel(int32_t labeltype) {
  if (handOverFor(tools::GetPaths().labelFile)) return {"", bus::RunOnWorker()};
  auto labels = tools::ProcessDeviceLabels().BusGetLabel(labeltype);
  if (!labels.ok()) return {"", dbusutil::ToError(labels.error())};
  return {labels.value(), {}};
}

bus::Error Object::SetLabel(bus::Sender sender, int32_t labeltype, int32_t devicetype,
                            const std::string& label) {
  auto service = GetService();
  if (!service.ok()) return dbusutil::ToError(bus::Err::Msg(kNotRoot));
  auto uid = service.value()->conn->GetConnUID(sender.name);
  if (!uid.ok() || uid.value() != 0) return dbusutil::ToError(bus::Err::Msg(kNotRoot));
  return dbusutil::ToError(tools::ProcessDeviceLabels().BusSetLabel(labeltype, devicetype, label));
}

std::tuple<std::string, std::string, bus::Error> Object::GetSEUserByName(
    const std::string& linuxuser) {
  auto found = LookupSEUser(linuxuser);
  if (!found.ok()) return {"", "", dbusutil::ToError(found.error())};
  return {found->seuser, found->level, {}};
}

const dbusutil::TypeInfo& Object::Describe() const {
  static const dbusutil::TypeInfo info =
      dbusutil::TypeInfo::Of<Object>("serve.Object")
          .Method(
              "Enable", &Object::Enable,
              dbusutil::In{"enable", "deleteadm", "sysadmpasswd", "secuadmpasswd", "audadmpasswd"})
          .Method("Status", &Object::Status, dbusutil::Out{"status"}, bus::RunsOn::kIoThread)
          .Method("SetLabel", &Object::SetLabel, dbusutil::In{"labeltype", "devicetype", "label"})
          .Method("GetLabel", &Object::GetLabel, dbusutil::In{"labeltype"}, dbusutil::Out{"labels"},
                  bus::RunsOn::kIoThread)
          .Method("GetSEUserByName", &Object::GetSEUserByName, dbusutil::In{"linuxuser"},
                  dbusutil::Out{"seuser", "level"})
          .Signal<Receipt>("Receipt");
  return info;
}

}  // namespace serve
