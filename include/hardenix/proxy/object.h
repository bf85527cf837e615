// SPDX-License-Identifier: LGPL-2.1-or-later
// The base of every client-side proxy object.
//
// An ObjectProxy stands for one remote object (a bus service name and an object path) reached
// over a shared bus connection. Generated clients are built on it: they start method calls
// with StartCall, read and write remote properties with GetRemoteProperty / SetRemoteProperty
// through org.freedesktop.DBus.Properties, and keep small per-object values with SetExtra /
// GetExtra. A proxy caches nothing: every property read and every call goes to the bus.
//
// For the common case a call and a property read also fit in one statement, typed arguments in,
// typed results out and the error as a value:
//   bus::Result<std::tuple<std::string, std::string>> user =
//       proxy.CallMethod<std::string, std::string>(iface, "GetSEUserByName", name);
//   bus::Result<void> err = proxy.CallMethod(iface, "SetLabel", kind, device, label);
//   bus::Result<uint32_t> features = proxy.GetRemoteProperty<uint32_t>(iface, "BackendFeatures");
//
// A signal is subscribed to in one statement as well, typed, for as long as the handle lives:
//   bus::Result<proxy::Subscription> receipts =
//       proxy.OnSignal(iface, "Receipt", [](bool result) { ... });
//
// The older signal side (after AttachSignalLoop with a SignalLoop on the same connection)
// subscribes to the remote object's signals by rule, to its PropertiesChanged as a whole and to
// single properties' changes. In rule-auto mode the proxy also adds and removes the bus match
// rules, counted by the connection (Connection::AddMatch). Handler ids: the loop's ids (>= 1); 0
// means none, -1 all of this proxy's handlers, -2 its PropertiesChanged dispatch with every
// per-property callback. Lock order: the proxy's lock before the connection's match rules' and the
// loop's. Callbacks run on the loop's thread with no lock of the proxy held, so they may subscribe
// and remove.
//
// A generated client offers each remote member under its own name and as Go<Member> and
// Store<Member>; the base's own operations are named apart from those forms, so a client
// derived from it hides none of them.
#pragma once

#include <any>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardenix/bus/clock.h"
#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/traits.h"
#include "hardenix/proxy/call.h"
#include "hardenix/proxy/signal_rule.h"
#include "hardenix/proxy/subscription.h"

#pragma GCC visibility push(default)

namespace hardenix::proxy {

class SignalLoop;  // hardenix/proxy/signal_loop.h

// The argument types a signal handler takes, decayed: CallableArgs<F>::type is a std::tuple.
// Generic lambdas have none to tell; OnSignal takes their types named.
template <class F>
struct CallableArgs : CallableArgs<decltype(&F::operator())> {};
template <class R, class... A>
struct CallableArgs<R (*)(A...)> {
  using type = std::tuple<std::decay_t<A>...>;
};
template <class R, class C, class... A>
struct CallableArgs<R (C::*)(A...)> : CallableArgs<R (*)(A...)> {};
template <class R, class C, class... A>
struct CallableArgs<R (C::*)(A...) const> : CallableArgs<R (*)(A...)> {};

// The argument types of a signal: those named, or else those `F` takes.
template <class F, class... Named>
struct SignalArgs {
  using type = std::tuple<Named...>;
};
template <class F>
struct SignalArgs<F> : CallableArgs<F> {};

// Delivers a signal to a handler as the values of a tuple's types, or tells that its body holds
// other types (or another number of values) and leaves the handler uncalled.
template <class Types>
struct TypedDelivery;
template <class... Args>
struct TypedDelivery<std::tuple<Args...>> {
  template <class F>
  static SignalDelivery Of(F handler) {
    return [handler = std::move(handler)](const bus::Message& signal) mutable {
      std::tuple<Args...> values;
      if (!std::apply([&signal](Args&... dests) { return Store(signal.body, dests...); }, values)) {
        return false;
      }
      std::apply(handler, std::move(values));
      return true;
    };
  }
};

inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// The proxy's own handler ids.
inline constexpr SignalHandlerId kNoHandler = 0;
inline constexpr SignalHandlerId kAllHandlers = -1;
inline constexpr SignalHandlerId kPropertiesChangedHandler = -2;

using VariantMap = std::map<std::string, bus::Variant>;
// A changed property: (true, its new value); an invalidated one: (false, an empty Variant).
using PropChangedCallback = std::function<void(bool hasValue, const bus::Variant& value)>;
using PropertiesChangedCallback =
    std::function<void(const std::string& interfaceName, const VariantMap& changed,
                       const std::vector<std::string>& invalidated)>;

// The remote-object handle: connection, destination and path. Making one sends nothing.
struct RemoteObject {
  std::shared_ptr<bus::Connection> conn;
  std::string destination;
  std::string path;
  // Why there is no connection, when `conn` is null: the error of every call.
  std::optional<bus::Error> unreachable;
  // The time limit of every call that sets none of its own (zero: no limit).
  std::chrono::microseconds callTimeout{0};

  // Starts `method` ("interface.Member") with `args` as the body; the completed call is pushed
  // into `done`.
  PendingCall Start(const std::string& method, CallOptions options, std::shared_ptr<CallQueue> done,
                    std::vector<bus::Variant> args) const;
  // The same call, waited for.
  PendingCall CallAndWait(const std::string& method, CallOptions options,
                          std::vector<bus::Variant> args) const;
  // Calls `member` of `interfaceName` with the arguments `body` writes and waits until the
  // reply has gone to `body`; the call's error otherwise.
  bus::Result<void> CallDirect(const std::string& interfaceName, const std::string& member,
                               const CallOptions& options, bus::CallBody& body) const;
};

class ObjectProxy {
 public:
  ObjectProxy() = default;
  // Attach in one statement.
  ObjectProxy(std::shared_ptr<bus::Connection> conn, std::string serviceName, std::string path);
  // A proxy on the connection `conn` holds, or, when `conn` holds an error, a proxy whose calls
  // and property accesses all fail with that error, so a client checks its results only:
  //   proxy::ObjectProxy counter(bus::Connection::System(), name, path);
  //   bus::Result<int32_t> value = counter.GetRemoteProperty<int32_t>(iface, "Value");
  // Its signal side needs a connection (AttachSignalLoop stops the process without one).
  ObjectProxy(bus::Result<std::shared_ptr<bus::Connection>> conn, std::string serviceName,
              std::string path);
  virtual ~ObjectProxy();
  ObjectProxy(const ObjectProxy&) = delete;
  ObjectProxy& operator=(const ObjectProxy&) = delete;

  // Binds the proxy to (connection, service, path). Validates nothing and sends nothing. A proxy
  // never attached fails its calls.
  void Attach(std::shared_ptr<bus::Connection> conn, std::string serviceName, std::string path);
  const std::string& ObjectPath() const { return obj.path; }
  const std::string& ServiceName() const { return obj.destination; }
  // From now on every call and property access through this proxy that sets no time limit of
  // its own ends after `timeout` with org.freedesktop.DBus.Error.NoReply (zero: no limit, the
  // default). The calls of the generated forms, which take no options, are bounded this way.
  // Set it before the proxy is used from other threads.
  void SetCallTimeout(std::chrono::microseconds timeout) { obj.callTimeout = timeout; }

  // Starts `method` ("interface.Member") with the argument values as its body and returns the
  // pending call at once; the completed call is later pushed into `done`, which must have room.
  template <class... Args>
  PendingCall StartCall(const std::string& method, Flags flags, std::shared_ptr<CallQueue> done,
                        const Args&... args) {
    return StartCall(method, {.flags = flags}, std::move(done), args...);
  }
  // The same with a time limit or for secret arguments.
  template <class... Args>
  PendingCall StartCall(const std::string& method, const CallOptions& options,
                        std::shared_ptr<CallQueue> done, const Args&... args) {
    return obj.Start(method, options, std::move(done), {ArgumentValue(args)...});
  }

  // Calls `member` of `interfaceName` with `args` and waits for the reply; what it gives for
  // Results... is told by CallResult (call.h): the error alone, the value, or a tuple. An error
  // reply, a reply of other types, a timeout and a lost connection all come back as the error.
  template <class... Results, class... Args>
  CallResult<Results...> CallMethod(const std::string& interfaceName, const std::string& member,
                                    const Args&... args) {
    return CallMethod<Results...>(CallOptions{}, interfaceName, member, args...);
  }
  // The same with flags or a time limit: CallMethod<bool>({.timeout = 2s}, iface, "Ping").
  template <class... Results, class... Args>
  CallResult<Results...> CallMethod(const CallOptions& options, const std::string& interfaceName,
                                    const std::string& member, const Args&... args) {
    TypedCall<std::tuple<Args...>, Results...> call(args...);
    if (bus::Result<void> done = obj.CallDirect(interfaceName, member, options, call); !done) {
      return std::move(done).error();
    }
    return std::move(call).Values();
  }

  // Reads a remote property: its value, or the error (also when the value is not a T).
  template <class T>
  bus::Result<T> GetRemoteProperty(const std::string& interfaceName, const std::string& propName,
                                   const CallOptions& options = {}) {
    bus::Result<bus::Variant> value =
        CallMethod<bus::Variant>(options, kPropertiesInterface, "Get", interfaceName, propName);
    if constexpr (std::is_same_v<T, bus::Variant>) {
      return value;
    } else {
      if (!value) return value.error();
      T typed{};
      if (bus::Result<void> stored = StoreValue(*value, typed); !stored) return stored.error();
      return typed;
    }
  }
  // The same into `dest`, which is left untouched when the read fails.
  template <class T>
  bus::Result<void> GetRemoteProperty(Flags flags, const std::string& interfaceName,
                                      const std::string& propName, T& dest) {
    bus::Result<T> value = GetRemoteProperty<T>(interfaceName, propName, {.flags = flags});
    if (!value) return value.error();
    dest = std::move(value).value();
    return {};
  }

  // Writes a remote property; the Variant's signature is that of T.
  template <class T>
  bus::Result<void> SetRemoteProperty(Flags flags, const std::string& interfaceName,
                                      const std::string& propName, const T& value) {
    return setProperty(flags, interfaceName, propName, bus::MakeVariant(value));
  }

  // Subscribes `handler` to the signal `member` of `interfaceName` sent by this remote object, in
  // one statement; the subscription lasts as long as the handle returned:
  //   bus::Result<proxy::Subscription> receipts =
  //       proxy.OnSignal(iface, "Receipt", [](bool result) { ... });
  // The handler's parameters tell the signal's arguments (or name them: OnSignal<bool>(...) for
  // a generic lambda); a signal whose body does not hold exactly those types is dropped,
  // counted (Subscription::Dropped) and handed to `onDropped`. Handlers run one at a time on the
  // dispatch thread of the connection's shared signal loop. The sender is the proxy's service
  // name, a well-known name followed to its current owner (subscription.h).
  template <class... Args, class F>
  bus::Result<Subscription> OnSignal(const std::string& interfaceName, const std::string& member,
                                     F handler, DroppedSignal onDropped = {}) {
    using Types = typename SignalArgs<F, Args...>::type;
    return subscribe(interfaceName, member, TypedDelivery<Types>::Of(std::move(handler)),
                     std::move(onDropped));
  }

  // Subscribes `handler` to the changes of one property of this remote object, typed, in one
  // statement; the subscription lasts as long as the handle returned:
  //   bus::Result<proxy::Subscription> owner =
  //       proxy.OnPropertyChanged(iface, "Owner", [](const std::string& owner) { ... });
  // The handler's one parameter tells the property's type (or name it:
  // OnPropertyChanged<std::string>(...) for a generic lambda). It gets the new value of every
  // PropertiesChanged that carries one; a change that only invalidates the property carries
  // none and is not delivered (read the value with GetRemoteProperty). A new value of another
  // type is dropped and counted, as OnSignal's misfits are.
  template <class... Type, class F>
  bus::Result<Subscription> OnPropertyChanged(const std::string& interfaceName,
                                              const std::string& propName, F handler,
                                              DroppedSignal onDropped = {}) {
    using T = std::tuple_element_t<0, typename SignalArgs<F, Type...>::type>;
    return subscribeProperty(
        interfaceName, propName,
        [handler = std::move(handler)](const bus::Variant& value) mutable {
          T typed{};
          if (!bus::FromVariant(value, typed)) return false;
          handler(std::move(typed));
          return true;
        },
        std::move(onDropped));
  }

  // A small store of values kept with the proxy; entries are replaced, never removed.
  void SetExtra(const std::string& key, std::any value);
  // The value kept under `key`, if any.
  std::optional<std::any> GetExtra(const std::string& key) const;

  // Attaches the loop that dispatches this proxy's signals; it must run on the proxy's
  // connection (the process stops otherwise). Only the first call counts.
  void AttachSignalLoop(std::shared_ptr<proxy::SignalLoop> loop, bool ruleAuto);
  // Registers `handler` for the signals `rule` selects; in rule-auto mode `matchRule` is added
  // to the bus first. Returns the handler id.
  bus::Result<SignalHandlerId> ConnectSignal(const std::string& matchRule,
                                             const proxy::SignalRule& rule,
                                             proxy::SignalHandlerFunc handler);
  // The remote object's PropertiesChanged, for every interface.
  bus::Result<SignalHandlerId> ConnectPropertiesChanged(PropertiesChangedCallback callback);
  // Changes of one property; removed only all together (RemoveHandler(-2) or (-1)).
  bus::Result<void> ConnectPropertyChanged(const std::string& interfaceName,
                                           const std::string& propName,
                                           PropChangedCallback callback);
  // A loop id, or -1 (all) or -2 (the PropertiesChanged dispatch). Unknown ids change nothing.
  void RemoveHandler(SignalHandlerId id);
  void RemoveAllHandlers();

 private:
  bus::Result<Subscription> subscribe(const std::string& interfaceName, const std::string& member,
                                      SignalDelivery deliver, DroppedSignal onDropped) const;
  // Hands the new value of `propName` in each PropertiesChanged of `interfaceName` to `deliver`
  // (false: the value does not fit it).
  bus::Result<Subscription> subscribeProperty(
      const std::string& interfaceName, const std::string& propName,
      std::function<bool(const bus::Variant& value)> deliver, DroppedSignal onDropped) const;
  bus::Result<void> setProperty(Flags flags, const std::string& interfaceName,
                                const std::string& propName, bus::Variant boxed) const;

  // The signal side (object.cpp); every one of these runs under mu.
  struct SignalSide;
  SignalSide& requireSignalSide();
  bus::Result<SignalHandlerId> connectSignal(const std::string& matchRule,
                                             const proxy::SignalRule& rule,
                                             proxy::SignalHandlerFunc handler);
  bus::Result<void> addMatch(const std::string& matchRule);
  void addRuleHandlerId(const std::string& matchRule, SignalHandlerId id);
  bus::Result<void> initPropertiesChangedHandler();
  std::string getMatchRulePropertiesChanged() const;
  proxy::SignalRule propertiesChangedRule() const;
  void removeHandler(SignalHandlerId id);
  void removeAllHandlers();
  void removePropertiesChangedHandler();
  // What the PropertiesChanged dispatch reaches on the loop's thread. It is shared with the
  // dispatch handler, so a signal being dispatched while the proxy is dropped finds it intact.
  struct SharedState;  // object.cpp
  static std::shared_ptr<SharedState> newSharedState();
  // On the loop's thread, taking mu only to copy each callback list.
  static void propChangedHandler(const std::weak_ptr<SharedState>& state,
                                 const bus::Message& signal);

  RemoteObject obj;
  std::shared_ptr<bus::Connection> conn;
  std::shared_ptr<SharedState> state = newSharedState();
};

// What every generated interface part offers: its interface name and the proxy carrying it.
class InterfaceProxy {
 public:
  virtual ~InterfaceProxy() = default;
  virtual std::string InterfaceName() const = 0;
  virtual ObjectProxy* Proxy() = 0;
};

}  // namespace hardenix::proxy

#pragma GCC visibility pop
