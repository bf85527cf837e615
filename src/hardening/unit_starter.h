// SPDX-License-Identifier: LGPL-2.1-or-later
// Running the hardening script as a transient systemd unit.
//
// Where systemd is the init system the daemon does not run the script as its own child: it
// asks systemd's manager (org.freedesktop.systemd1.Manager.StartTransientUnit) to run the same
// command line as a unit of its own, hardenix-run-N.service, so that the script runs outside
// the daemon's sandbox, is seen by "systemctl status" and accounted like any service, and
// survives a restart of the daemon. The unit is told:
//   - ExecStart: the run's command line; Type=oneshot with no start time limit, so that its
//     start job ends when the command exits; RemainAfterExit=no;
//   - StandardInputFileDescriptor: a pipe the daemon feeds the passwords into;
//     StandardOutputFileDescriptor and StandardErrorFileDescriptor: one pipe the daemon reads;
//   - UMask, WorkingDirectory, Environment: the daemon's (without the variables systemd sets
//     for each unit itself, which describe the daemon's own unit, and without entries systemd
//     would refuse: invalid names, values that are not UTF-8);
//   - KillMode=process: when the command exits, a background child it left is neither waited
//     for nor killed, as with the daemon's own child;
//   - CollectMode=inactive-or-failed and AddRef: the unit stays loaded after its end until the
//     daemon has read how it ended, and is collected then, failed or not.
// N is the run's start time in seconds since the epoch, made unique: later than every earlier
// run of this daemon, and the next one when systemd already has a unit of that name.
//
// The daemon follows the unit on a bus connection of its own for each run, one that takes
// file descriptors (the daemon's shared connection declines them, so that no caller can fill
// its descriptor table); nothing but systemd's answers and the signals it subscribed to reach
// it, while a run lasts. Signals about the unit (JobRemoved, PropertiesChanged) only wake it:
// whether the unit has ended, and how, is always asked of systemd. The unit has ended when it
// has no job left and is inactive or failed; its ExecMainCode, ExecMainStatus and Result then
// give the same failure texts as the daemon's own child ("exit status N", "signal: ...").
// The output, which the unit's standard streams hand to the daemon rather than to the
// journal, is also written to the journal as one record about the unit (OBJECT_SYSTEMD_UNIT,
// which "journalctl -u hardenix-run-N" shows beside systemd's own records of the unit).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "hardening/script_run.h"
#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/variant.h"

namespace hardenix::hardening {

inline constexpr char kRunUnitPattern[] = "hardenix-run-*.service";

// One entry of a unit's properties, as StartTransientUnit takes them (a(sv)).
using UnitProperty = std::tuple<std::string, bus::Variant>;

// The properties of the unit that runs `run`, with `input` as its standard input and `output`
// as its standard output and error.
std::vector<UnitProperty> UnitProperties(const ScriptRun& run, int input, int output);

// How a run's unit ended, as its Service properties tell it.
struct UnitEnd {
  int32_t execMainCode = 0;  // CLD_EXITED, CLD_KILLED, CLD_DUMPED; 0: its command never ran
  int32_t execMainStatus = 0;
  std::string result;  // "success", "exit-code", "signal", "resources", ...
};
// The failure text of that end (empty for exit status 0), worded as for the daemon's own child.
std::string UnitEndFailure(const std::string& unitName, const UnitEnd& end);

// The object path systemd gives the unit `name`.
std::string UnitObjectPath(const std::string& name);

using BusConnector = std::function<bus::Result<std::shared_ptr<bus::Connection>>()>;

struct UnitStarterOptions {
  // Opens the connection that talks to systemd; it must take file descriptors.
  BusConnector connect;
  // How often the unit's state is asked besides the signals that wake the daemon (zero:
  // only on signals), a safety net should a signal be lost.
  std::chrono::milliseconds recheck{0};
  // Whether each run's output also goes to the journal, as a record of the run's unit.
  bool journalOutput = false;
};

// Starts each run as a transient unit through the systemd manager that `options.connect`
// reaches.
std::shared_ptr<ScriptStarter> UnitStarter(UnitStarterOptions options);

// The unit starter on the system bus where systemd is the init system (sd_booted()) and its
// manager is on the system bus, the local one elsewhere (a container, another init, a test's
// private bus).
std::shared_ptr<ScriptStarter> ChooseStarter();

}  // namespace hardenix::hardening
