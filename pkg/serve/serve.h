// The hardening daemon's service: the process-wide record that ties the framework's bus service
// to the one hardening object, start-up on the bus, the run loop with its idle auto-quit, and
// the busy counter that keeps the daemon alive while an Enable call runs.
//
//   auto service = serve::GetService();   // made once, on the main thread
//   if (auto err = serve::Init()) ...      // export the object, claim the name
//   serve::Loop();                         // "dbus success", then wait for the auto-quit
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "lib/bus/error.h"
#include "lib/dbusutil/service.h"

namespace serve {

class Object;

inline constexpr char kObjectPath[] = "/com/velmor/daemon/Hardenix";
inline constexpr char kBusName[] = "com.velmor.daemon.Hardenix";
inline constexpr std::chrono::seconds kAutoQuitInterval{60};

// One per process, made on first use by GetService and kept until the process ends.
struct Service {
  std::shared_ptr<dbusutil::Service> conn;  // system-bus connection, registry, auto-quit
  std::shared_ptr<serve::Object> Object;    // the one object this daemon exports
};

// The process-wide record, made with newService on the first successful call.
bus::Result<std::shared_ptr<Service>> GetService();
// A new record on the system bus; fails with "new system service is error:%s\n".
bus::Result<std::shared_ptr<Service>> newService();
// Exports the object at kObjectPath and then claims kBusName; the first error unchanged.
bus::MaybeErr initDBus();
bus::MaybeErr Init();
// Prints "dbus success", arms the auto-quit with the idle predicate and waits for it.
void Loop();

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

// The process-wide busy state shared by every Enable call.
BusyState& Busy();
// The auto-quit's idle predicate: logs "enter timer: " with the idle flag and returns the flag.
bool idlePredicate();

}  // namespace serve
