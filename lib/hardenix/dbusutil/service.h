// SPDX-License-Identifier: LGPL-2.1-or-later
// The server side of the bus framework: one Service per process.
//
// A Service holds the process's connection to the bus, claims well-known names and keeps the
// registry of exported objects. An exported object is a ServerObject (object.h): one path with
// one or more Implementers, each serving one interface there, plus the standard Introspectable
// and Properties interfaces. The registry has three tables under the reader/writer lock `mu`:
//   objMap         path -> the ServerObject exported there
//   descriptions  interface name -> its description, built the first time an implementer of that
//                  name is created and kept for the life of the process
//   implObjMap     implementing object's address -> the ServerObject exporting it
// `mu` is held for the whole of an export or withdrawal and never while a handler of an
// implementer runs, nor while waiting for the bus: Introspect takes it on the I/O thread.
//
// The Service also answers who a caller is (asking the bus driver), emits declared signals
// with their arguments checked, and ends an idle service: Wait blocks until Quit, and with a
// check interval set, a periodic check quits once an interval has passed without marked
// activity (DelayAutoQuit) and the owner's idle predicate agrees.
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

#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/interface_description.h"
#include "hardenix/dbusutil/object.h"

namespace dbusutil {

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

class ExportedObject;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // A service on the process's shared system-bus connection.
  static bus::Result<std::shared_ptr<Service>> NewSystemService();
  // A service on a given connection (a private bus, for tests and tools).
  static std::shared_ptr<Service> NewService(std::shared_ptr<bus::Connection> conn);

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bus::Connection& Conn() const { return *conn; }

  // Claims `name` without queueing; fails unless this connection became its primary owner.
  bus::MaybeErr RequestName(const std::string& name);
  bus::MaybeErr ReleaseName(const std::string& name);

  // A ServerObject at `path` serving `implementers` (not yet exported).
  bus::Result<std::shared_ptr<ServerObject>> NewServerObject(
      const std::string& path, const std::vector<Implementer*>& implementers);
  // NewServerObject, then its Export.
  bus::MaybeErr Export(const std::string& path, const std::vector<Implementer*>& implementers);
  // Exports an object declared without a class of its own (exported.h).
  bus::MaybeErr Export(ExportedObject& object);
  // Withdraws the ServerObject that exports `implementer` / that is exported at `path`.
  bus::MaybeErr StopExport(Implementer* implementer);
  bus::MaybeErr StopExportByPath(const std::string& path);
  std::shared_ptr<ServerObject> GetServerObject(Implementer* implementer) const;
  std::shared_ptr<ServerObject> GetServerObjectByPath(const std::string& path) const;
  bool IsExported(Implementer* implementer) const;

  // Emits the declared signal `name` of `implementer`'s interface from its object's path, after
  // checking the values against the declaration. Nothing is sent when a check fails.
  bus::MaybeErr Emit(Implementer& implementer, const std::string& name,
                     std::vector<bus::Variant> values);
  // The same with typed values: Emit(object, "Receipt", true).
  template <class... A>
  bus::MaybeErr Emit(Implementer& implementer, const std::string& name, const A&... values) {
    return Emit(implementer, name, std::vector<bus::Variant>{bus::ToVariant(values)...});
  }

  // What the bus driver knows about a bus name (unique or well-known).
  bus::Result<uint32_t> GetConnPID(const std::string& name);
  bus::Result<uint32_t> GetConnUID(const std::string& name);
  bus::Result<std::string> GetNameOwner(const std::string& name);
  bus::Result<bool> NameHasOwner(const std::string& name);

  // Auto-quit. Call SetAutoQuitHandler before Wait; an interval <= 0 means no check. A null
  // predicate always agrees. The check and the predicate run on the connection's I/O thread,
  // so the predicate must return quickly and never wait for the bus.
  void SetAutoQuitHandler(std::chrono::nanoseconds interval, std::function<bool()> predicate);
  // Marks activity: the next check does not quit.
  void DelayAutoQuit();
  // Makes Wait return; does nothing while no Wait runs.
  void Quit();
  // Blocks until Quit (from the check or elsewhere).
  void Wait();

  // Properties (properties.cpp, prop_changes.cpp). DumpProperties describes the properties of
  // the exported `implementer`: name, value lock address, signature, access and emit kind.
  bus::Result<std::string> DumpProperties(Implementer& implementer);
  // Announces a change of one property (held back while a delay is open).
  bus::MaybeErr EmitPropertyChanged(Implementer& implementer, const std::string& name,
                                    const Value& value);
  // Opens a delay and returns its flush function, to be called exactly once; an empty function
  // when `implementer` is not exported.
  std::function<bus::MaybeErr()> DelayEmitPropertyChanged(Implementer& implementer);
  // Sends one PropertiesChanged with exactly these values and invalidated names.
  bus::MaybeErr EmitPropertiesChanged(Implementer& implementer,
                                      const std::map<std::string, Value>& propValMap,
                                      const std::vector<std::string>& invalidateProps = {});

  // The description of `implementer`'s interface name, or null when none was built yet.
  const InterfaceDescription* interfaceDescription(const Implementer& implementer) const;
  // `implementer` served by a new ServerObject at `path`; builds the interface's
  // description the first time its name is seen.
  bus::Result<std::shared_ptr<ServedInterface>> newServedInterface(Implementer* core,
                                                                   const std::string& path);

 private:
  friend class ServerObject;
  explicit Service(std::shared_ptr<bus::Connection> connection) : conn(std::move(connection)) {}
  // A call to the bus driver, without a time limit.
  bus::Result<bus::Message> callDriver(const std::string& member, std::vector<bus::Variant> args);
  // The one result of type T of a driver method that takes one bus name.
  template <class T>
  bus::Result<T> askDriver(const std::string& member, const std::string& name);
  // The auto-quit check runs on the connection's I/O thread: each check arms the next.
  void scheduleCheck(std::shared_ptr<CheckTicker> ticker);
  void check(std::shared_ptr<CheckTicker> ticker);

  std::shared_ptr<bus::Connection> conn;
  mutable std::shared_mutex mu;
  bool hasCall = false;
  std::shared_ptr<QuitNotice> quit;
  std::function<bool()> canQuit;
  std::chrono::nanoseconds quitCheckInterval{0};
  std::mutex checkMu;
  bool checking = false;    // guarded by checkMu: Wait runs and the check is armed
  uint64_t checkTimer = 0;  // guarded by checkMu: the connection's timer of the next check
  std::map<std::string, std::shared_ptr<ServerObject>> objMap;
  // Counts the changes of objMap, so that documents listing child objects know when to renew.
  uint64_t objMapVersion = 0;
  std::map<std::string, InterfaceDescription> descriptions;
  std::map<const void*, std::shared_ptr<ServerObject>> implObjMap;
};

// The identity of an implementing object in the registry: the address of the whole object.
const void* getImplementerPointer(const Implementer& implementer);

}  // namespace dbusutil
