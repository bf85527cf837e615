// SPDX-License-Identifier: LGPL-2.1-or-later
// What a Service keeps behind its public face (service.h): the registry of exported objects
// and the auto-quit state. The framework's own parts reach it with StateOf(service).
//
// The registry has three tables under the reader/writer lock `mu`:
//   objMap         path -> the ServerObject exported there
//   descriptions  interface name -> its description, built the first time an implementer of that
//                  name is created and kept for the life of the process
//   implObjMap     implementing object's address -> the ServerObject exporting it
// `mu` is held for the whole of an export or withdrawal and never while a handler of an
// implementer runs, nor while waiting for the bus: Introspect takes it on the I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbusutil/interface_description.h"
#include "dbusutil/object.h"
#include "hardenix/bus/error.h"
#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/service.h"

namespace hardenix::dbusutil {

// A notification that fires once; any number of threads may wait for it.
class QuitNotice {
 public:
  void Fire();
  // Waits until fired or until `deadline`; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The schedule of the auto-quit check: ticks at start + k * interval (k >= 1). When the check
// was busy past one or more ticks, one of them is delivered at once and the rest are dropped.
class CheckTicker {
 public:
  using Clock = std::chrono::steady_clock;
  CheckTicker(Clock::time_point start, Clock::duration interval)
      : next_(start + interval), interval_(interval) {}
  // When the next tick is delivered, given the current time.
  Clock::time_point Next(Clock::time_point now);

 private:
  Clock::time_point next_;
  Clock::duration interval_;
};

struct ServiceState {
  // The ServerObject that exports `implementer` / that is exported at `path`; null when none.
  std::shared_ptr<ServerObject> ObjectOf(const Implementer& implementer) const;
  std::shared_ptr<ServerObject> ObjectAt(const std::string& path) const;
  // The description of `implementer`'s interface name, or null when none was built yet.
  const InterfaceDescription* DescriptionOf(const Implementer& implementer) const;

  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<ServerObject>> objMap;
  // Counts the changes of objMap, so that documents listing child objects know when to renew.
  uint64_t objMapVersion = 0;
  std::map<std::string, InterfaceDescription> descriptions;
  std::map<const void*, std::shared_ptr<ServerObject>> implObjMap;

  // Auto-quit; hasCall and quit are guarded by `mu`.
  bool hasCall = false;
  std::shared_ptr<QuitNotice> quit;
  std::function<bool()> canQuit;
  std::chrono::nanoseconds quitCheckInterval{0};
  std::mutex checkMu;
  bool checking = false;    // guarded by checkMu: Wait runs and the check is armed
  uint64_t checkTimer = 0;  // guarded by checkMu: the connection's timer of the next check
};

// The state of `service`, for the framework's own parts (a friend of Service).
ServiceState& StateOf(const Service& service);

// A ServerObject at `path` serving `implementers` (not yet exported).
bus::Result<std::shared_ptr<ServerObject>> NewServerObject(
    Service& service, const std::string& path, const std::vector<Implementer*>& implementers);

// The identity of an implementing object in the registry: the address of the whole object.
const void* getImplementerPointer(const Implementer& implementer);

}  // namespace hardenix::dbusutil
