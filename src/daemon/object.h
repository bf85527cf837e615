// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening object: the daemon's one exported object and its D-Bus interface
// "com.velmor.daemon.Hardenix" with the methods Enable, GetLabel, GetSEUserByName, SetLabel and
// Status and the signal Receipt(result b).
//
// Enable switches the hardening on or off: it asks the polkit authority about the caller, waits
// a little while another switch is in progress, runs the hardening script with the state file
// marking the switch as in progress, records the final state and announces success with
// Receipt. Status reads the state; GetLabel and SetLabel (root only) read and change the device
// labels; GetSEUserByName asks libselinux which SELinux user and level an account maps to.
//
// The object reaches nothing of the process by itself: it is made with the bus service it is
// exported on (to emit Receipt and to learn a caller's user), the check that decides whether a
// caller may switch the hardening, the paths of its files and programs, and the way its
// hardening runs are started (the daemon's own child, or a transient systemd unit), and the
// audit trail that takes one record per Enable and SetLabel call, naming the caller
// (call_audit.h). It keeps the state of its own calls: the busy state of its Enable calls and
// the slot of its one hardening run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "daemon/serve.h"
#include "daemon/seuser.h"
#include "hardening/audit.h"
#include "hardening/device_labels.h"
#include "hardening/log.h"
#include "hardening/paths.h"
#include "hardening/script_run.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/service.h"

namespace hardenix::daemon {

using protocol::kInterfaceName;
inline constexpr const char* kHardeningAction = protocol::kSwitchAction;

class Object : public dbusutil::Implementer {
 public:
  // Whether the caller with this unique bus name may switch the hardening.
  using AuthorizeFn = std::function<bool(const std::string& sender)>;

  // `service` must outlive the object; `log` takes the records of its calls, `trail` one audit
  // record per Enable and SetLabel call.
  Object(dbusutil::Service& service, std::shared_ptr<hxlog::Log> log, AuthorizeFn authorize,
         hardening::Paths paths,
         std::shared_ptr<hardening::ScriptStarter> starter = hardening::LocalStarter(),
         std::shared_ptr<audit::Trail> trail = audit::DiscardTrail());

  bus::Result<void> Enable(bus::Sender sender, bool enable, bool deleteadm,
                           const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                           const std::string& audadmpasswd);
  // Status and GetLabel answer on the connection's I/O thread when they can do so without
  // waiting (bus::MayWait), and on a worker otherwise.
  std::optional<bus::Result<std::string>> GetLabel(bus::MayWait mayWait, int32_t labeltype);
  bus::Result<std::tuple<std::string, std::string>> GetSEUserByName(const std::string& linuxuser);
  bus::Result<void> SetLabel(bus::Sender sender, int32_t labeltype, int32_t devicetype,
                             const std::string& label);
  std::optional<bus::Result<std::string>> Status(bus::MayWait mayWait);

  std::string GetInterfaceName() const override { return protocol::kInterfaceName; }
  const dbusutil::TypeInfo& Describe() const override;

  // The signal sent when an Enable call succeeded.
  struct Receipt {
    bool result = true;
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("result", &Receipt::result));
    }
  };

  // True while no Enable call runs.
  bool Idle() const { return busy_.Idle(); }
  // The log its records go to, which the daemon's service writes to as well.
  hxlog::Log& Log() const { return *log_; }
  // The slot of the one hardening run: closed when the daemon stops, waited on until free.
  SwitchSlot& Switches() { return switches_; }
  // How the daemon ends: the first cause of a stop (idle, SIGTERM, loss of the bus) owns it.
  StopOrder& Stopping() { return stopping_; }
  const StopOrder& Stopping() const { return stopping_; }

 private:
  bus::Result<void> emitReceipt();

  dbusutil::Service& service_;
  const std::shared_ptr<hxlog::Log> log_;
  const AuthorizeFn authorize_;
  const hardening::Paths paths_;
  const std::shared_ptr<hardening::ScriptStarter> starter_;
  const std::shared_ptr<audit::Trail> trail_;
  hardening::DeviceLabels labels_;
  BusyState busy_;
  SwitchSlot switches_;
  SEUserLookup seusers_;
  StopOrder stopping_;
};

// The longest Enable waits for the polkit authority's answer. The check lets the authority ask
// a person to authenticate through an agent first, so the bound leaves time to notice the
// dialog, read it and type a password, and to type it again after a mistake; a person who has
// not answered in five minutes has walked away. Past it, a stalled authority or an agent that
// never answers (any local user can register one for their own calls) holds nothing of the
// daemon: not a worker, not a caller's share of the calls, not the daemon's idle exit.
inline constexpr std::chrono::minutes kAuthorityWait{5};

// Whether the caller with unique bus name `sender` may switch the hardening, as the polkit
// authority answers; every failure of the check counts as no. The wait for the answer ends
// after `bound`, and as soon as the caller leaves the bus (watched on `service`'s connection):
// nobody is left to be told, and an answer that comes later is dropped. A caller that has left
// already is not asked about.
bool Authorize(dbusutil::Service& service, const std::string& sender,
               std::chrono::nanoseconds bound);

}  // namespace hardenix::daemon
