// The hardening object's methods and the authorization check behind Enable.
#include "pkg/serve/method.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "lib/bus/connection.h"
#include "lib/dbusutil/err.h"
#include "lib/policykit1/auto.h"
#include "pkg/serve/serve.h"
#include "pkg/serve/seuser.h"
#include "pkg/tools/device_labels.h"
#include "pkg/tools/log.h"
#include "pkg/tools/script_runner.h"
#include "pkg/tools/state_file.h"

namespace serve {

namespace {

constexpr char kStatusFailed[] = "Failed to get enhances status\n";
constexpr char kPolkitFailed[] = "polkit authorization failed\n";
constexpr char kNotRoot[] = "Unprivileged user , not authorized to call this method \n";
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
  std::string otherFinal() const { return enable ? tools::kStateClose : tools::kStateOpen; }
  std::string ownInProgress() const { return enable ? tools::kStateOpening : tools::kStateClosing; }
};

bool inProgress(const std::string& state) {
  return state == tools::kStateOpening || state == tools::kStateClosing;
}

// Serialises "read the state and, when it is the other final state, mark the switch as in
// progress" among Enable calls, so that two calls arriving together never both find the final
// state and run the script side by side: the later one reads the in-progress state and waits.
// Held for that read-and-mark only, never during a wait, the authorization or a run.
std::mutex readAndMarkMu;

tools::EnhanceStatus readAndMark(const switchRequest& request) {
  std::lock_guard lock(readAndMarkMu);
  tools::EnhanceStatus status = tools::GetEnhanceStatus();
  if (!status.error && status.state == request.otherFinal()) {
    // A failed write is ignored, as a run that marks the state itself would ignore it.
    (void)tools::ModifyEnhanceStatus(request.ownInProgress());
  }
  return status;
}

bus::MaybeErr emitReceipt(Object& object) {
  bus::MaybeErr err = bus::Err::Msg("no bus service");
  if (auto service = GetService(); service.ok()) {
    err = service.value()->conn->Emit(object, "Receipt", true);
  }
  HXLOG("Emit Signal finish , ret: ", err, " result: ", true);
  return err;
}

// Runs the script for `request`; the in-progress state is already in the state file. On
// failure the state file gets back `stateRead`, unless the output was exactly "1".
bus::MaybeErr runSwitch(Object& object, const switchRequest& request,
                        const std::string& stateRead) {
  tools::ScriptResult run =
      tools::RunConfigureScript(request.enable, request.deleteadm, request.sysadmpasswd,
                                request.secuadmpasswd, request.audadmpasswd, false);
  if (run.error) {
    if (run.output == "1") {
      HXLOG("RunConfigureScript fail: Abnormal running status");
    } else {
      (void)tools::ModifyEnhanceStatus(stateRead);
      HXLOG("RunConfigureScript fail, script output:", run.output);
    }
    return run.error;
  }
  const std::string target = request.target();
  HXLOG("Start to Modify status to ", target, "!");
  bus::MaybeErr written = tools::ModifyEnhanceStatus(target);
  HXLOG("Modify status to ", target, written ? " fail!" : " success!");
  if (written) return written;
  return emitReceipt(object);
}

// The read loop: waits up to three seconds while a switch is in progress, then decides.
bus::MaybeErr switchState(Object& object, const switchRequest& request) {
  for (int waits = 0;;) {
    tools::EnhanceStatus status = readAndMark(request);
    if (status.error) {
      HXLOG("Error: Failed to get enhances status");
      return bus::Err::Msg(kStatusFailed);
    }
    const std::string& state = status.state;
    if (inProgress(state)) {
      HXLOG("The state of Level Protection Three is ", state, ", wait for 1 second");
      std::this_thread::sleep_for(kWait);
      if (++waits < kMaxWaits) continue;
      HXLOG("The state of Level Protection Three is still ", state, ", timeout");
      // A switch of our own direction that never finished (a crash, a hung run) is taken over.
      if (state == request.ownInProgress()) return runSwitch(object, request, state);
      return bus::Err::Msg("The state of Level Protection Three is still " + state + ", timeout\n");
    }
    if (state == request.target()) {
      HXLOG(waits == 0 ? "The state of Level Protection Three is unchanged: "
                       : "The state of Level Protection Three is successfully changed: ",
            state);
      return emitReceipt(object);
    }
    return runSwitch(object, request, state);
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
  Busy().Enter();
  HXLOG("into enable, start timer");
  const switchRequest request{enable, deleteadm, sysadmpasswd, secuadmpasswd, audadmpasswd};
  bus::MaybeErr err = runEnable(*this, sender.name, request);
  Busy().Exit();
  HXLOG("end timer");
  return dbusutil::ToError(err);
}

std::tuple<std::string, bus::Error> Object::Status() {
  tools::EnhanceStatus status = tools::GetEnhanceStatus();
  if (status.error) return {"", dbusutil::ToError(bus::Err::Msg(kStatusFailed))};
  return {status.state, {}};
}

std::tuple<std::string, bus::Error> Object::GetLabel(int32_t labeltype) {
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
          .Method("Status", &Object::Status, dbusutil::Out{"status"})
          .Method("SetLabel", &Object::SetLabel, dbusutil::In{"labeltype", "devicetype", "label"})
          .Method("GetLabel", &Object::GetLabel, dbusutil::In{"labeltype"}, dbusutil::Out{"labels"})
          .Method("GetSEUserByName", &Object::GetSEUserByName, dbusutil::In{"linuxuser"},
                  dbusutil::Out{"seuser", "level"})
          .Signal<Receipt>("Receipt");
  return info;
}

}  // namespace serve
