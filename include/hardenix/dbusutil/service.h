// SPDX-License-Identifier: LGPL-2.1-or-later
// The server side of the bus framework: one Service per process.
//
// A Service holds the process's connection to the bus, claims well-known names and keeps the
// registry of exported objects: at each exported path one or more Implementers, each serving
// one interface there, plus the standard Introspectable and Properties interfaces. The
// registry is the framework's own (service_state.h).
//
// The Service also answers who a caller is (asking the bus driver), emits declared signals
// with their arguments checked, and ends an idle service: Wait blocks until Quit, and with a
// check interval set, a periodic check quits once an interval has passed without marked
// activity (DelayAutoQuit) and the owner's idle predicate agrees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hardenix/bus/clock.h"
#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/prop_value.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

class CheckTicker;
class ExportedObject;
struct ServiceState;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // A service on the process's shared system-bus connection.
  static bus::Result<std::shared_ptr<Service>> ConnectSystem();
  // A service on the process's shared session-bus connection.
  static bus::Result<std::shared_ptr<Service>> ConnectSession();
  // A service on a given connection (a private bus, for tests and tools).
  static std::shared_ptr<Service> Create(std::shared_ptr<bus::Connection> conn);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bus::Connection& Conn() const { return *conn; }

  // Claims `name` without queueing; fails unless this connection became its primary owner.
  bus::Result<void> RequestName(const std::string& name);
  bus::Result<void> ReleaseName(const std::string& name);

  // Exports at `path` one object served by `implementers`, one interface each.
  bus::Result<void> Export(const std::string& path, const std::vector<Implementer*>& implementers);
  // Exports an object declared without a class of its own (exported.h).
  bus::Result<void> Export(ExportedObject& object);
  // Withdraws the object that `implementer` serves / that is exported at `path`.
  bus::Result<void> StopExport(Implementer* implementer);
  bus::Result<void> StopExportByPath(const std::string& path);
  bool IsExported(Implementer* implementer) const;

  // Emits the declared signal `name` of `implementer`'s interface from its object's path, after
  // checking the values against the declaration. Nothing is sent when a check fails.
  bus::Result<void> Emit(Implementer& implementer, const std::string& name,
                         std::vector<bus::Variant> values);
  // The same with typed values: Emit(object, "Receipt", true).
  template <class... A>
  bus::Result<void> Emit(Implementer& implementer, const std::string& name, const A&... values) {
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
  bus::Result<void> EmitPropertyChanged(Implementer& implementer, const std::string& name,
                                        const Value& value);
  // Opens a delay and returns its flush function, to be called exactly once; an empty function
  // when `implementer` is not exported.
  std::function<bus::Result<void>()> DelayEmitPropertyChanged(Implementer& implementer);
  // Sends one PropertiesChanged with exactly these values and invalidated names.
  bus::Result<void> EmitPropertiesChanged(Implementer& implementer,
                                          const std::map<std::string, Value>& propValMap,
                                          const std::vector<std::string>& invalidateProps = {});

 private:
  friend ServiceState& StateOf(const Service& service);
  explicit Service(std::shared_ptr<bus::Connection> connection);
  // A call to the bus driver, without a time limit.
  bus::Result<bus::Message> callDriver(const std::string& member, std::vector<bus::Variant> args);
  // The one result of type T of a driver method that takes one bus name.
  template <class T>
  bus::Result<T> askDriver(const std::string& member, const std::string& name);
  // The auto-quit check runs on the connection's I/O thread: each check arms the next.
  void scheduleCheck(std::shared_ptr<CheckTicker> ticker);
  void check(std::shared_ptr<CheckTicker> ticker);

  std::shared_ptr<bus::Connection> conn;
  std::unique_ptr<ServiceState> state;
};

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
