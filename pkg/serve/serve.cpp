// The daemon's service record, start-up on the bus, run loop and busy state.
#include "pkg/serve/serve.h"

#include <cstdio>

#include "lib/bus/connection.h"
#include "pkg/serve/method.h"
#include "pkg/tools/log.h"

namespace serve {

namespace {
std::mutex serviceMu;
// Never destroyed: the record lives as long as the process, and the bus keeps calling into it
// until the very end.
std::shared_ptr<Service>* processService = new std::shared_ptr<Service>();
// How long the calls still running at the auto-quit may take to finish; generous, since an
// Enable call may be waiting for its script.
constexpr std::chrono::minutes kFinishCallsLimit{10};

// After the auto-quit: gives up the name first, so that a new call starts a fresh instance by
// bus activation, then lets every call already accepted finish and be answered. Only failures
// are logged: the last record of a normal quit stays the idle check's.
void finishAcceptedCalls(dbusutil::Service& conn) {
  if (auto err = conn.ReleaseName(kBusName)) HXLOG("release name", kBusName, "failed:", err);
  if (!conn.Conn().FinishCalls(kFinishCallsLimit)) {
    HXLOG("calls unanswered at exit:", conn.Conn().CallsInFlight());
  }
}

}  // namespace

bus::Result<std::shared_ptr<Service>> newService() {
  // The daemon takes no file descriptors: declining them keeps every caller's out of its table.
  // Only a connection made before (in tests) is left as it was.
  (void)bus::Connection::ConfigureSystem({.acceptFds = false});
  auto conn = dbusutil::Service::NewSystemService();
  if (!conn.ok()) return bus::Err::Msg("new system service is error:" + conn.error().Text() + "\n");
  auto service = std::make_shared<Service>();
  service->conn = std::move(conn.value());
  service->Object = std::make_shared<serve::Object>();
  return service;
}

bus::Result<std::shared_ptr<Service>> GetService() {
  std::lock_guard lock(serviceMu);
  if (!*processService) {
    auto made = newService();
    if (!made.ok()) return made.error();
    *processService = std::move(made.value());
  }
  return *processService;
}

bus::MaybeErr initDBus() {
  auto service = GetService();
  if (!service.ok()) return service.error();
  dbusutil::Service& conn = *service.value()->conn;
  if (auto err = conn.Export(kObjectPath, {service.value()->Object.get()})) return err;
  return conn.RequestName(kBusName);
}

bus::MaybeErr Init() {
  return initDBus();
}

void Loop() {
  std::fputs("dbus success\n", stdout);
  std::fflush(stdout);
  auto service = GetService();
  if (!service.ok()) return;
  dbusutil::Service& conn = *service.value()->conn;
  conn.SetAutoQuitHandler(kAutoQuitInterval, idlePredicate);
  conn.Wait();
  finishAcceptedCalls(conn);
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

BusyState& Busy() {
  static BusyState* state = new BusyState();
  return *state;
}

bool idlePredicate() {
  const bool idle = Busy().Idle();
  HXLOG("enter timer: ", idle);
  return idle;
}

}  // namespace serve
