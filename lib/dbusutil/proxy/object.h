// The base of every client-side proxy object.
//
// An ImplObject stands for one remote object (a bus service name and an object path) reached
// over a shared bus connection. Generated clients are built on it: they start method calls
// with Go_, read and write remote properties with GetProperty_ / SetProperty_ through
// org.freedesktop.DBus.Properties, and keep small per-object values with SetExtra / GetExtra.
// A proxy caches nothing: every property read and every call goes to the bus.
//
// The base's own operations end in an underscore so that they never collide with the names
// generated from a remote interface.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/bus/connection.h"
#include "lib/bus/error.h"
#include "lib/bus/traits.h"
#include "lib/dbusutil/proxy/call.h"

namespace proxy {

inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The remote-object handle: connection, destination and path. Making one sends nothing.
struct RemoteObject {
  std::shared_ptr<bus::Connection> conn;
  std::string destination;
  std::string path;

  // Starts `method` ("interface.Member") with `args` as the body; the completed call is pushed
  // into `done`.
  PendingCall Go(const std::string& method, Flags flags, std::shared_ptr<CallQueue> done,
                 std::vector<bus::Variant> args) const;
  // The same call, waited for.
  PendingCall CallAndWait(const std::string& method, Flags flags,
                          std::vector<bus::Variant> args) const;
};

class ImplObject {
 public:
  ImplObject() = default;
  virtual ~ImplObject();
  ImplObject(const ImplObject&) = delete;
  ImplObject& operator=(const ImplObject&) = delete;

  // Binds the proxy to (connection, service, path). Validates nothing and sends nothing.
  void Init_(std::shared_ptr<bus::Connection> conn, std::string serviceName, std::string path);
  const std::string& Path_() const { return obj.path; }
  const std::string& ServiceName_() const { return obj.destination; }

  // Starts `method` ("interface.Member") with the argument values as its body and returns the
  // pending call at once; the completed call is later pushed into `done`, which must have room.
  template <class... Args>
  PendingCall Go_(const std::string& method, Flags flags, std::shared_ptr<CallQueue> done,
                  const Args&... args) {
    return obj.Go(method, flags, std::move(done), {bus::ToVariant(args)...});
  }

  // Reads a remote property into `dest`, which is left untouched when the call fails.
  template <class T>
  bus::MaybeErr GetProperty_(Flags flags, const std::string& interfaceName,
                             const std::string& propName, T& dest) {
    return storeGetProperty(*getPropertyCall(flags, interfaceName, propName), dest);
  }

  // Writes a remote property; the Variant's signature is that of T.
  template <class T>
  bus::MaybeErr SetProperty_(Flags flags, const std::string& interfaceName,
                             const std::string& propName, const T& value) {
    return setProperty(flags, interfaceName, propName, bus::MakeVariant(value));
  }

  // A small store of values kept with the proxy; entries are replaced, never removed.
  void SetExtra(const std::string& key, std::any value);
  std::pair<std::any, bool> GetExtra(const std::string& key) const;

 protected:
  // A completed Properties.Get: its one value, a "v", stored into `dest`.
  template <class T>
  static bus::MaybeErr storeGetProperty(const Call& call, T& dest) {
    if (call.err) return call.err;
    bus::Variant value;  // the value inside the reply's one "v"
    if (auto err = Store(call.body, value)) return err;
    if constexpr (std::is_same_v<T, bus::Variant>) {
      dest = std::move(value);
      return std::nullopt;
    } else {
      return StoreValue(value, dest);
    }
  }

 private:
  PendingCall getPropertyCall(Flags flags, const std::string& interfaceName,
                              const std::string& propName) const;
  bus::MaybeErr setProperty(Flags flags, const std::string& interfaceName,
                            const std::string& propName, bus::Variant boxed) const;

  RemoteObject obj;
  std::shared_ptr<bus::Connection> conn;
  mutable std::mutex mu;
  std::unique_ptr<std::map<std::string, std::any>> extraMap;
};

// What every generated interface part offers: its interface name and the proxy carrying it.
class Implementer {
 public:
  virtual ~Implementer() = default;
  virtual std::string GetInterfaceName_() const = 0;
  virtual ImplObject* GetObject_() = 0;
};

}  // namespace proxy
