// SPDX-License-Identifier: LGPL-2.1-or-later
// An object exported without a class of its own: one interface at one path, its members
// declared with their handlers in place.
//
//   std::atomic<int32_t> count = 0;  // what the handlers use: declared before the object
//   dbusutil::ExportedObject counter("/org/example/Counter", "org.example.Counter");
//   counter
//       .Method("Increment", [&](int32_t by) { return count += by; }, In{"by"}, Out{"value"})
//       .Signal<int32_t>("Incremented", {"value"})
//       .Property("Value", [&] { return count.load(); });
//   if (bus::Result<void> exported = service->Export(counter); !exported) ...
//   counter.Emit("Incremented", 5);
//
// Its declarations fill a TypeInfo (implementer.h) and it is exported as an Implementer, so it
// is served exactly as a class that derives from Implementer: the same introspection document
// for the same declarations, the same argument checks and threads (bus::RunsOn), the same
// Properties interface, change announcements and signal checks.
//
// Handlers are callables; handler.h tells their parameters and results (a handler that cannot
// fail returns its out-values alone, one that can returns a bus::Result of them). In and Out
// name every argument, which the compiler counts. A property is read through a getter `V()` and
// written through an optional setter `void(V)` (read-only without one); its options, each at
// most once and in any order, are the emit kind (dbusutil::Emit) and a std::shared_mutex that the
// framework takes shared around the getter and exclusively around comparing and setting.
// Handlers and accessors run on the connection's threads, several at once: they guard what they
// share. What the compiler cannot check (an invalid or repeated name, an interface already
// described otherwise on the same service, a member declared while the object is exported)
// comes back from Export as an error, the first one found; nothing is exported then.
//
// Lifetime: the program owns the object, and the service keeps its address while it is
// exported. Unexport, which the destructor runs, withdraws it from the bus and then waits until
// none of its handlers or accessors runs; one that starts later (a call accepted just before)
// does not run its code but is answered UnknownObject. So what the handlers capture need only
// outlive the object: declare it before the object. That wait rules out withdrawing it from a
// handler that runs on the I/O thread or from a timer; a handler may withdraw its own object.
// The object keeps its service alive while exported. Declare everything before Export, on one
// thread; Export and Unexport are the owner's, one at a time; Emit, EmitPropertyChanged and
// IsExported may be called from any thread, also from the object's own handlers.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/dbusutil/handler.h"
#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/prop_decl.h"
#include "hardenix/dbusutil/service.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

namespace detail {

// Counts the calls that run the code of one exported object, and lets them in only while it is
// exported.
class CallGate {
 public:
  // Held while a call runs; false when the gate was closed and the call must not run.
  class Pass {
   public:
    explicit Pass(CallGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }
    // The answer to a call that was turned away.
    bus::Error Refusal() const;

   private:
    CallGate* gate_;
  };

  CallGate();
  ~CallGate();
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  void Open();
  // Turns away calls from now on and waits until the passes held are released, except those
  // of the calling thread (a handler that closes its own gate).
  void Close();

 private:
  // Whether the gate is open and how many passes are held, under a lock, and the condition
  // that tells of a release (exported.cpp).
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// The options of ExportedObject::Property: the emit kind and a lock, each at most once.
template <class... Opts>
concept AccessorOptions = ((std::is_same_v<std::remove_cvref_t<Opts>, Emit> ||
                            std::is_same_v<Opts, std::shared_mutex&>)&&...) &&
                          detail::kCount<Emit, std::remove_cvref_t<Opts>...> <= 1 &&
                          detail::kCount<std::shared_mutex&, Opts...> <= 1;

class ExportedObject {
 public:
  // An object to be exported at `path` with the interface `interfaceName`; Export tells when
  // either is not valid.
  ExportedObject(std::string path, std::string interfaceName);
  // Unexport.
  ~ExportedObject();
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& InterfaceName() const { return core_->interfaceName; }

  // A method with the names of its arguments, and where its calls run.
  template <class F, size_t NIn = 0, size_t NOut = 0>
  requires NamesEveryArgument<BusSignatureOf<F>, NIn, NOut> ExportedObject& Method(
      std::string name, F handler, In<NIn> in = {}, Out<NOut> out = {},
      bus::RunsOn runsOn = bus::RunsOn::kWorker) {
    auto decl = TypeInfo::MethodDecl::Of<BusSignatureOf<F>>(in, out, runsOn);
    decl.bind = [handler = std::move(handler), runsOn](Implementer& object) {
      // The bound method keeps the object's core, and with it the gate, for calls in flight.
      auto core = static_cast<Core&>(object).shared_from_this();
      bus::Method bound = bus::Method::Of(
          AsBusMethod(handler, [core] { return detail::CallGate::Pass(core->gate); }));
      if (runsOn == bus::RunsOn::kIoThread) bound.runsOn = runsOn;
      return bound;
    };
    addMethod(std::move(name), std::move(decl));
    return *this;
  }
  // A method without in-arguments.
  template <class F, size_t NOut>
  requires(NamesEveryArgument<BusSignatureOf<F>, 0, NOut>) ExportedObject& Method(
      std::string name, F handler, Out<NOut> out, bus::RunsOn runsOn = bus::RunsOn::kWorker) {
    return Method(std::move(name), std::move(handler), In<0>{}, out, runsOn);
  }

  // A signal declared by its argument types and their names:
  // .Signal<int32_t, std::string>("Renamed", {"serial", "name"}).
  template <class... A>
  ExportedObject& Signal(std::string name, ArgNames<sizeof...(A)> args) {
    addSignal(TypeInfo::SignalOf<A...>(std::move(name), args));
    return *this;
  }
  // A signal whose arguments are the members of record R.
  template <bus::Record R>
  ExportedObject& Signal(std::string name) {
    addSignal(TypeInfo::SignalOf<R>(std::move(name)));
    return *this;
  }

  // A read-only property read through `getter`, then its options.
  template <std::invocable G, class... Opts>
  requires BusMapped<std::remove_cvref_t<std::invoke_result_t<G&>>> && AccessorOptions<Opts...>
      ExportedObject& Property(std::string name, G getter, Opts&&... options) {
    using V = std::remove_cvref_t<std::invoke_result_t<G&>>;
    return addAccessors<V>(std::move(name), std::move(getter), nullptr,
                           std::forward<Opts>(options)...);
  }
  // A property read through `getter` and written through `setter`, then its options.
  template <std::invocable G, class S, class... Opts>
  requires BusMapped<std::remove_cvref_t<std::invoke_result_t<G&>>> &&
      std::invocable<S&, std::remove_cvref_t<std::invoke_result_t<G&>>> && AccessorOptions<Opts...>
          ExportedObject& Property(std::string name, G getter, S setter, Opts&&... options) {
    using V = std::remove_cvref_t<std::invoke_result_t<G&>>;
    return addAccessors<V>(std::move(name), std::move(getter), std::move(setter),
                           std::forward<Opts>(options)...);
  }

  // Withdraws the object from the bus and waits for its running handlers (see above); an
  // error when it is not exported.
  bus::Result<void> Unexport();
  bool IsExported() const;

  // Emits the declared signal `name` from the object's path, after checking the values against
  // the declaration (Service::Emit).
  template <class... A>
  bus::Result<void> Emit(const std::string& name, const A&... values) {
    auto service = exportedOn();
    if (!service) return bus::Error::Failed("object is not exported");
    return service->Emit(*core_, name, values...);
  }
  // Announces a change of one property (Service::EmitPropertyChanged).
  bus::Result<void> EmitPropertyChanged(const std::string& name, const Value& value);

 private:
  friend class Service;
  // What the service serves: an Implementer described by the declarations. Bound methods and
  // the service's record share it, so that it outlives every call in flight.
  struct Core final : Implementer, std::enable_shared_from_this<Core> {
    std::string interfaceName;
    TypeInfo info;
    detail::CallGate gate;
    std::string GetInterfaceName() const override { return interfaceName; }
    const TypeInfo& Describe() const override { return info; }
  };

  // The pass that lets an accessor of `object` (a Core) run.
  static detail::CallGate::Pass accessorPass(Implementer& object);

  template <class V, class G, class S, class... Opts>
  ExportedObject& addAccessors(std::string name, G getter, S setter, Opts&&... options) {
    PropertyDecl decl;
    decl.name = std::move(name);
    decl.typeName = TypeName(typeid(V));
    decl.type = &ValueTypeOf<V>();
    // An accessor that is turned away reads nothing (the read fails) and writes nothing.
    decl.get = [getter = std::move(getter)](Implementer& object) mutable -> Value {
      detail::CallGate::Pass pass = accessorPass(object);
      return pass ? Value(getter()) : Value();
    };
    if constexpr (!std::is_null_pointer_v<S>) {
      decl.access = Access::kReadWrite;
      decl.set = [setter = std::move(setter)](Implementer& object, const Value& value) mutable {
        if (detail::CallGate::Pass pass = accessorPass(object)) setter(*value.As<V>());
      };
    }
    (applyOption(decl, std::forward<Opts>(options)), ...);
    addProperty(std::move(decl));
    return *this;
  }
  static void applyOption(PropertyDecl& decl, dbusutil::Emit emit) { decl.emit = emit; }
  static void applyOption(PropertyDecl& decl, std::shared_mutex& lock) {
    decl.lock = [mu = &lock](Implementer&) { return mu; };
  }

  // Each keeps the first declaration error found. A declaration made while the object is
  // exported is such an error, and is left out.
  bool declarable(const std::string& name);
  void addMethod(std::string name, TypeInfo::MethodDecl decl);
  void addSignal(TypeInfo::SignalDecl decl);
  void addProperty(PropertyDecl decl);
  void fail(std::string text);

  // Called by Service::Export.
  bus::Result<void> exportOn(Service& service);
  std::shared_ptr<Service> exportedOn() const;

  std::string path_;
  std::shared_ptr<Core> core_;  // made by the constructor, in the library
  bus::Result<void> declarationError_;
  mutable std::mutex mu_;             // guards service_
  std::shared_ptr<Service> service_;  // while exported
};

// Serves `objects` on the system bus (or the bus DBUS_SYSTEM_BUS_ADDRESS names): exports them,
// claims `name` and waits until the service quits. For a program that does nothing else; the
// error tells which step failed.
bus::Result<void> ServeOnSystemBus(const std::string& name, std::vector<ExportedObject*> objects);
template <class... Objects>
requires(std::same_as<Objects, ExportedObject>&&...) bus::Result<void> ServeOnSystemBus(
    const std::string& name, Objects&... objects) {
  return ServeOnSystemBus(name, std::vector<ExportedObject*>{&objects...});
}
// The same on the user's session bus (Connection::Session tells how it is found).
bus::Result<void> ServeOnSessionBus(const std::string& name, std::vector<ExportedObject*> objects);
template <class... Objects>
requires(std::same_as<Objects, ExportedObject>&&...) bus::Result<void> ServeOnSessionBus(
    const std::string& name, Objects&... objects) {
  return ServeOnSessionBus(name, std::vector<ExportedObject*>{&objects...});
}

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
