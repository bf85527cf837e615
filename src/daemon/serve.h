// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's service: the record that ties the framework's bus service to the one
// hardening object, start-up on the bus, the run loop with its idle auto-quit, the busy counter
// that keeps the daemon alive while an Enable call runs, the slot that lets one hardening run go
// at a time, and the ways the daemon stops (idle, SIGTERM, loss of the bus), each of which lets
// a running switch finish and record its state first. The entry point makes the record and
// hands it to each step; nothing here keeps a process-wide copy.
//
//   daemon::BlockSigterm();                      // first thing in main, before any thread
//   starts auto log = std::make_shared<hxlog::Log>();  // log->OpenFile(...) auto conn =
//   daemon::ConnectSystemService(); daemon::Service service{*conn,
//   std::make_shared<daemon::Object>(**conn, log, daemon::Authorize,
//                                                                 hardening::Paths{})};
//   daemon::WatchSigterm(service);
//   if (auto err = daemon::Init(service)) ...    // export the object, claim the name
//   if (!daemon::Loop(service)) _exit(0);        // "dbus success", wait for the auto-quit,
//   drain
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "hardenix/bus/error.h"
#include "hardenix/dbusutil/service.h"
#include "protocol/bus_names.h"

namespace hardenix::daemon {

class Object;

using protocol::kBusName;
using protocol::kObjectPath;
inline constexpr std::chrono::seconds kAutoQuitInterval{60};

// The daemon's bus service and the one object it exports, made on the bus service. Copies share
// both; the bus calls into them until the process ends, so the steps below that outlive the
// entry point's frame (the SIGTERM watcher, the end after a loss of the bus) keep a copy.
struct Service {
  std::shared_ptr<dbusutil::Service> conn;  // system-bus connection, registry, auto-quit
  std::shared_ptr<daemon::Object> object;   // the one object this daemon exports
};

// The framework's service on the system bus, which is joined declining file descriptors; fails
// with "new system service is error:%s\n".
bus::Result<std::shared_ptr<dbusutil::Service>> ConnectSystemService();
// Exports the object at kObjectPath and then claims kBusName; the first error unchanged.
bus::Result<void> Init(const Service& service);
// Prints "dbus success", arms the auto-quit with the idle predicate and waits for it; then gives
// up the name and lets the calls already accepted finish. False when some were still running
// when the time for that ran out: the process must then end without running destructors.
bool Loop(const Service& service);

// SIGTERM (what "systemctl stop" sends) ends the daemon only once every hardening run has
// finished and recorded its state: no new run starts, the name is given up, the running script
// runs to its end (the unit's KillMode=mixed keeps systemd's SIGTERM from the script and its
// TimeoutStopSec bounds the wait), the other calls get a short time to be answered, and the
// process then ends by SIGTERM as it always did. BlockSigterm must run in main before any
// thread exists, so that the signal only reaches the process through WatchSigterm's watch: the
// bus connection's I/O thread reads it, without a thread of its own waiting for it.
void BlockSigterm();
bus::Result<void> WatchSigterm(Service service);
// After the bus was lost: no new run starts and the auto-quit no longer ends the process; `end`
// runs on a thread of its own once no run is live any more (at once when none is).
void StopAfterBusLoss(Service service, std::function<void()> end);

// The number of Enable calls running and whether there are none, kept together under one lock
// so that the idle flag is true exactly when the counter is 0.
class BusyState {
 public:
  // First step of every Enable call.
  void Enter();
  // Last step before an Enable call's final log record, on every way out.
  void Exit();
  bool Idle() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  bool idle_ = true;
};

// Holds a busy state entered for as long as it lives: Enable's entry and exit steps.
class BusyScope {
 public:
  explicit BusyScope(BusyState& state) : state_(state) { state_.Enter(); }
  ~BusyScope() { state_.Exit(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  BusyState& state_;
};

// The one hardening run this daemon may have going at a time. Enable reads the state file,
// marks a switch as in progress and claims the slot in one step under the slot's lock, and
// records a run's end (the state written back) and frees the slot in another, so that no two
// scripts ever run side by side and a reader under the lock never finds a live run behind a
// final state. A caller of the same direction may wait for a live run and share its outcome.
class SwitchSlot {
 public:
  struct Run {
    bool enable;
    bool done = false;
    bus::Result<void> outcome;  // the run's, before any Receipt
  };
  using RunPtr = std::shared_ptr<Run>;

  // Runs `step(*this)` under the slot's lock and returns its result; Live, Closed and Claim are
  // for such steps only.
  template <class Step>
  auto Locked(Step step) {
    std::lock_guard lock(mu_);
    return step(*this);
  }
  const RunPtr& Live() const { return live_; }
  // True once the daemon stops: no run may start any more.
  bool Closed() const { return closed_; }
  // Makes a new run of direction `enable` the live one; only while none is live and not closed.
  RunPtr Claim(bool enable);

  // Records the end of the live `run`: `record()` (writing the state back, its log records)
  // runs under the lock and gives the outcome, then the slot is free and waiters learn it.
  template <class Record>
  bus::Result<void> Finish(const RunPtr& run, Record record) {
    std::lock_guard lock(mu_);
    run->outcome = record();
    run->done = true;
    live_.reset();
    ended_.notify_all();
    return run->outcome;
  }
  // Waits until `run` has ended and returns its outcome.
  bus::Result<void> Await(const RunPtr& run);
  // No run starts from now on.
  void Close();
  // Waits until no run is live.
  void WaitIdle();

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  RunPtr live_;
  bool closed_ = false;
};

// Why the daemon ends; the first cause to arrive owns the stop, and the others leave the end
// to it.
enum class StopCause { kNone, kIdle, kTerminate, kBusLost };
class StopOrder {
 public:
  // True when `cause` is the first: its caller ends the process.
  bool Begin(StopCause cause) {
    StopCause none = StopCause::kNone;
    return cause_.compare_exchange_strong(none, cause);
  }
  bool Begun() const { return cause_.load() != StopCause::kNone; }

 private:
  std::atomic<StopCause> cause_{StopCause::kNone};
};

// The auto-quit's idle predicate: logs "enter timer: " with the object's idle flag and returns
// the flag (false once another stop began).
bool idlePredicate(const Object& object);

}  // namespace hardenix::daemon
