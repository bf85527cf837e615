// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's service record, start-up on the bus, run loop and busy state.
#include "daemon/serve.h"

#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include "daemon/object.h"
#include "hardening/log.h"
#include "hardenix/bus/connection.h"

namespace hardenix::daemon {

namespace {
// How long the calls still running at the auto-quit may take to finish; generous, since an
// Enable call may be waiting for its script.
constexpr std::chrono::minutes kFinishCallsLimit{10};
// How long the other calls may take once the wait for the running switch is over (after
// SIGTERM or the loss of the bus): they can no longer start a run, so only one waiting for the
// authority can take long.
constexpr std::chrono::seconds kTerminateCallsLimit{20};

// Claims the daemon's stop for `cause`. Idle, SIGTERM and the loss of the bus may each try to
// end the daemon, and more than one may come at once: the first to arrive owns the stop and
// ends the process, and only its claim returns true; a later one leaves the end to it. The
// order is kept by the object, whose switches every stop closes, so that the idle check sees
// a stop that began elsewhere (after the loss of the bus, the claim only keeps the auto-quit
// from ending the process before the running switch has finished).
bool beginStop(const Service& service, StopCause cause) {
  return service.object->Stopping().Begin(cause);
}

// Gives up the name, so that a new call starts a fresh instance by bus activation.
void releaseName(dbusutil::Service& conn, hxlog::Log& log) {
  if (auto released = conn.ReleaseName(kBusName); !released) {
    HXLOG(log, "release name", kBusName, "failed:", released);
  }
}

// Lets every call already accepted finish and be answered, for at most `limit`. Only failures
// are logged: the last record of a normal quit stays the idle check's.
bool finishAcceptedCalls(const Service& service, std::chrono::nanoseconds limit) {
  if (service.conn->Conn().FinishCalls(limit)) return true;
  HXLOG(service.object->Log(), "calls unanswered at exit:", service.conn->Conn().CallsInFlight());
  return false;
}

sigset_t sigtermSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Ends the process by SIGTERM, the way it ended before it handled the signal.
[[noreturn]] void endBySigterm() {
  std::signal(SIGTERM, SIG_DFL);
  const sigset_t set = sigtermSet();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(SIGTERM);
  std::_Exit(128 + SIGTERM);
}

// The stop for SIGTERM: no new run, no new calls by name, the running switch to its end, then
// a short time for the rest.
void stopForSigterm(const Service& service) {
  SwitchSlot& switches = service.object->Switches();
  switches.Close();
  if (!beginStop(service, StopCause::kTerminate)) return;  // another stop ends the process
  releaseName(*service.conn, service.object->Log());
  switches.WaitIdle();
  (void)finishAcceptedCalls(service, kTerminateCallsLimit);
  endBySigterm();
}

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

bus::Result<std::shared_ptr<dbusutil::Service>> ConnectSystemService() {
  // The daemon takes no file descriptors: declining them keeps every caller's out of its table.
  // Only a connection made before (in tests) is left as it was.
  (void)bus::Connection::ConfigureSystem({.acceptFds = false});
  auto conn = dbusutil::Service::ConnectSystem();
  if (!conn.ok())
    return bus::Error::Failed("new system service is error:" + conn.error().text() + "\n");
  return conn;
}

bus::Result<void> Init(const Service& service) {
  dbusutil::Service& conn = *service.conn;
  if (auto exported = conn.Export(kObjectPath, {service.object.get()}); !exported) return exported;
  return conn.RequestName(kBusName);
}

bool Loop(const Service& service) {
  std::fputs("dbus success\n", stdout);
  std::fflush(stdout);
  dbusutil::Service& conn = *service.conn;
  conn.SetAutoQuitHandler(kAutoQuitInterval,
                          [object = service.object] { return idlePredicate(*object); });
  conn.Wait();
  if (!beginStop(service, StopCause::kIdle)) waitForever();  // the stop that began first ends it
  releaseName(conn, service.object->Log());
  return finishAcceptedCalls(service, kFinishCallsLimit);
}

void BlockSigterm() {
  const sigset_t set = sigtermSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bus::Result<void> WatchSigterm(Service service) {
  auto conn = service.conn;
  // Read on the connection's I/O thread; the stop waits for the running switch, so it runs on a
  // thread of its own.
  return conn->Conn().OnSignal(SIGTERM, [service = std::move(service)] {
    std::thread([service] { stopForSigterm(service); }).detach();
  });
}

void StopAfterBusLoss(Service service, std::function<void()> end) {
  service.object->Switches().Close();
  (void)beginStop(service, StopCause::kBusLost);
  std::thread([service = std::move(service), end = std::move(end)] {
    service.object->Switches().WaitIdle();
    // The calls left end soon: each of their bus calls fails at once. Their replies cannot be
    // sent, so FinishCalls reports failure whatever happens; it only waits for them here.
    (void)service.conn->Conn().FinishCalls(kTerminateCallsLimit);
    end();
  }).detach();
}

SwitchSlot::RunPtr SwitchSlot::Claim(bool enable) {
  live_ = std::make_shared<Run>(Run{enable, false, {}});
  return live_;
}

bus::Result<void> SwitchSlot::Await(const RunPtr& run) {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return run->done; });
  return run->outcome;
}

void SwitchSlot::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void SwitchSlot::WaitIdle() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return !live_; });
}

void BusyState::Enter() {
  std::lock_guard lock(mu_);
  ++count_;
  idle_ = false;
}

void BusyState::Exit() {
  std::lock_guard lock(mu_);
  if (count_-- == 1) idle_ = true;
}

bool BusyState::Idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

bool idlePredicate(const Object& object) {
  // Once another stop began, it ends the process: the auto-quit must not end it earlier.
  const bool idle = object.Idle() && !object.Stopping().Begun();
  HXLOG(object.Log(), "enter timer: ", idle);
  return idle;
}

}  // namespace hardenix::daemon
