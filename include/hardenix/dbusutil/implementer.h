// SPDX-License-Identifier: LGPL-2.1-or-later
// What can be exported, and how an exported C++ type declares its bus metadata.
//
// C++ cannot list a type's methods or fields at run time, so every exported type declares them
// once, next to the type, in a TypeInfo returned by its Describe():
//
//   class Object : public dbusutil::Implementer {
//    public:
//     bus::Result<void> Enable(bus::Sender sender, bool enable, std::string passwd);
//     bus::Result<std::string> Status();
//     std::string GetInterfaceName() const override { return "com.velmor.daemon.Hardenix"; }
//
//     struct Receipt {  // a signal: its members are the signal's arguments
//       bool result;
//       static constexpr auto BusFields() {
//         return std::make_tuple(bus::Field("result", &Receipt::result));
//       }
//     };
//
//     const dbusutil::TypeInfo& Describe() const override {
//       static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Object>()
//           .Method("Enable", &Object::Enable, dbusutil::In{"enable", "passwd"})
//           .Method("Status", &Object::Status, dbusutil::Out{"status"})
//           .Signal<Receipt>("Receipt");
//       return info;
//     }
//   };
//
// A method's bus::Sender and const bus::Message& parameters are filled by the dispatcher and
// are not bus arguments; it returns its out-values, in a bus::Result when it can fail
// (handler.h). In and Out name the other arguments, one string per argument; their counts are
// part of their types, so a declaration that names too few or too many arguments does not
// compile. Signal argument names and types come from the record's BusFields(), or from the
// types and names given to Signal; properties are declared with Property (prop_decl.h). Signatures
// are derived from the C++ types at compile time. A method's calls run on a worker thread unless
// its declaration ends in bus::RunsOn::kIoThread, for handlers that never block, or its handler
// takes bus::MayWait and is tried on the I/O thread first (method.h).
//
// The type's name in fault messages ("serve.Object") is derived from its C++ name unless Of is
// given one. An DynamicImplementer lists its methods itself at export (GetExportedMethods) and uses
// its TypeInfo for its type name, signals and properties only.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/method.h"
#include "hardenix/bus/traits.h"
#include "hardenix/dbusutil/handler.h"
#include "hardenix/dbusutil/prop_decl.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

class TypeInfo;
class ExportedObject;

// The names of a method's in-arguments (In) or out-arguments (Out), one string per argument,
// in order: In{"labeltype"}, Out{"seuser", "level"}. The count is part of the type.
template <size_t N>
struct ArgNames {
  template <class... S>
  requires(sizeof...(S) == N && (std::is_convertible_v<const S&, std::string_view> &&
                                 ...)) constexpr ArgNames(const S&... names)
      : names{std::string_view(names)...} {}  // NOLINT
  std::array<std::string_view, N> names;
};
template <size_t N>
struct In : ArgNames<N> {
  using ArgNames<N>::ArgNames;
};
template <size_t N>
struct Out : ArgNames<N> {
  using ArgNames<N>::ArgNames;
};
template <class... S>
In(const S&...) -> In<sizeof...(S)>;
template <class... S>
Out(const S&...) -> Out<sizeof...(S)>;

namespace detail {
template <class Args>
struct BusArgCount;
template <class... A>
struct BusArgCount<std::tuple<A...>> {
  static constexpr size_t value = ((bus::detail::kIsSpecialParam<A> ? 0 : 1) + ... + 0);
};
}  // namespace detail

// Whether handler type M is a bus method with NIn bus in-arguments and NOut out-arguments.
template <class M, size_t NIn, size_t NOut>
concept NamesEveryArgument =
    bus::MethodInfo<M>::kBusMethod &&
    detail::BusArgCount<typename bus::MethodInfo<M>::Sig::Args>::value ==
    NIn&& std::tuple_size_v<typename bus::MethodInfo<M>::Shape::Outs> == NOut;

// Anything exported on an object path: it serves one D-Bus interface. The object's address is
// its identity in the registry; the caller keeps it alive while it is exported.
class Implementer {
 public:
  virtual ~Implementer() = default;
  // The D-Bus interface name it serves.
  virtual std::string GetInterfaceName() const = 0;
  // The metadata of the implementing type, built once per type.
  virtual const TypeInfo& Describe() const = 0;
};

// One method that an DynamicImplementer serves: the handler and the names of its arguments.
struct ExportedMethod {
  std::string name;
  bus::Method fn;
  std::vector<std::string> inArgs;
  std::vector<std::string> outArgs;
};

// An ordered list of ExportedMethod; the framework keeps the order it is given.
class ExportedMethods {
 public:
  ExportedMethods() = default;
  ExportedMethods(std::initializer_list<ExportedMethod> methods) : list_(methods) {}

  void Add(ExportedMethod method) { list_.push_back(std::move(method)); }
  size_t size() const { return list_.size(); }
  const ExportedMethod& operator[](size_t i) const { return list_[i]; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  std::vector<ExportedMethod> list_;
};

// An Implementer that lists the methods it serves itself.
class DynamicImplementer : public Implementer {
 public:
  virtual ExportedMethods GetExportedMethods() = 0;
};

// The metadata of one exported type. Build it with TypeInfo::Of<T>() and the chained
// declarations of TypeInfo::Builder.
class TypeInfo {
 public:
  // One method of the type: its signatures, and how to bind it to an object of the type.
  struct MethodDecl {
    std::vector<std::string> inSignatures;   // bus in-arguments (sender and message skipped)
    std::vector<std::string> outSignatures;  // the values of the Result
    std::vector<std::string> inNames;        // as many as inSignatures
    std::vector<std::string> outNames;       // as many as outSignatures
    bus::RunsOn runsOn = bus::RunsOn::kWorker;
    // Gives the bound method, on the I/O thread when `runsOn` says so or its handler takes
    // bus::MayWait.
    std::function<bus::Method(Implementer&)> bind;

    // The declaration of a handler of bus signature Sig with its argument names, all but
    // `bind`, which depends on how the handler is reached.
    template <class Sig, size_t NIn, size_t NOut>
    static MethodDecl Of(const In<NIn>& in, const Out<NOut>& out, bus::RunsOn runsOn) {
      using Info = bus::MethodInfo<Sig>;
      MethodDecl decl;
      decl.inSignatures = Info::InSignatures();
      decl.outSignatures = Info::OutSignatures();
      decl.inNames.assign(in.names.begin(), in.names.end());
      decl.outNames.assign(out.names.begin(), out.names.end());
      decl.runsOn = runsOn;
      return decl;
    }
  };
  struct SignalArg {
    std::string name;
    std::string signature;
  };
  struct SignalDecl {
    std::string name;
    std::vector<SignalArg> args;
  };

  template <class T>
  class Builder;

  // Starts the description of T. `typeName` is the type's name qualified by its namespace, as
  // used in fault messages ("serve.Object"); by default it is derived from T's C++ name.
  template <class T>
  static Builder<T> Of(std::string typeName = QualifiedName(typeid(T)));

  const std::string& TypeName() const { return typeName_; }
  // The declared methods, by name (so in ascending byte order of their names).
  const std::map<std::string, MethodDecl>& Methods() const { return methods_; }
  // The `signals` record, in declaration order.
  const std::vector<SignalDecl>& Signals() const { return signals_; }
  // The declared properties, in declaration order.
  const std::vector<PropertyDecl>& Properties() const { return properties_; }

  // The table that serves `object` (which must be of the described type): every declared bus
  // method bound to it, under its own name.
  bus::MethodTable BindMethods(Implementer& object) const;

  // "ns.Type" from a C++ type's demangled name "ns::Type".
  static std::string QualifiedName(const std::type_info& type);

  // The declaration of a signal whose arguments are the members of record R.
  template <bus::Record R>
  static SignalDecl SignalOf(std::string name) {
    SignalDecl decl{std::move(name), {}};
    std::apply(
        [&](const auto&... field) {
          (decl.args.push_back({field.name, signatureOfMember(field.member)}), ...);
        },
        R::BusFields());
    return decl;
  }
  // The declaration of a signal with arguments of types A... named `args`.
  template <class... A>
  static SignalDecl SignalOf(std::string name, ArgNames<sizeof...(A)> args) {
    SignalDecl decl{std::move(name), {}};
    size_t i = 0;
    ((decl.args.push_back({std::string(args.names[i++]), bus::SignatureOf<A>()})), ...);
    return decl;
  }

 private:
  // Declares members of an object exported without a class (exported.h).
  friend class ExportedObject;
  template <class C, class F>
  static std::string signatureOfMember(F C::*) {
    return bus::SignatureOf<F>();
  }

  std::string typeName_;
  std::map<std::string, MethodDecl> methods_;
  std::vector<SignalDecl> signals_;
  std::vector<PropertyDecl> properties_;
};

template <class T>
class TypeInfo::Builder {
  static_assert(std::is_base_of_v<Implementer, T>, "an exported type derives from Implementer");

 public:
  explicit Builder(std::string typeName) { info_.typeName_ = std::move(typeName); }

  // A bus method of T (or of a base of T) with the names of its arguments, and where its calls
  // run.
  template <class C, class M, size_t NIn = 0, size_t NOut = 0>
  requires NamesEveryArgument<BusSignatureOf<M C::*>, NIn, NOut> Builder &&
      Method(std::string name, M C::*method, In<NIn> in = {}, Out<NOut> out = {},
             bus::RunsOn runsOn = bus::RunsOn::kWorker) && {
    static_assert(std::is_base_of_v<C, T>, "a method of the described type");
    using Info = bus::MethodInfo<BusSignatureOf<M C::*>>;
    auto decl = TypeInfo::MethodDecl::Of<BusSignatureOf<M C::*>>(in, out, runsOn);
    decl.bind = [method, runsOn](Implementer& object) {
      C* self = &static_cast<T&>(object);
      bus::Method bound = bus::Method::Of(
          AsBusMethod(bindMember(self, method, static_cast<typename Info::Sig::Args*>(nullptr))));
      if (runsOn == bus::RunsOn::kIoThread) bound.runsOn = runsOn;
      return bound;
    };
    info_.methods_[std::move(name)] = std::move(decl);
    return std::move(*this);
  }
  // A bus method without in-arguments.
  template <class C, class M, size_t NOut>
  requires(NamesEveryArgument<BusSignatureOf<M C::*>, 0, NOut>) Builder &&
      Method(std::string name, M C::*method, Out<NOut> out,
             bus::RunsOn runsOn = bus::RunsOn::kWorker) && {
    return std::move(*this).Method(std::move(name), method, In<0>{}, out, runsOn);
  }

  // A signal whose arguments are the members of record R (declared with BusFields()).
  template <bus::Record R>
  Builder&& Signal(std::string name) && {
    info_.signals_.push_back(TypeInfo::SignalOf<R>(std::move(name)));
    return std::move(*this);
  }
  // A signal declared by its argument types and their names:
  // .Signal<int32_t, std::string>("Renamed", {"serial", "name"}).
  template <class... A>
  Builder&& Signal(std::string name, ArgNames<sizeof...(A)> args) && {
    info_.signals_.push_back(TypeInfo::SignalOf<A...>(std::move(name), args));
    return std::move(*this);
  }

  // A property held by the member `holder` of T: a value with a D-Bus mapping (its lock must
  // be given), a value object, or a getter; then its options (prop_decl.h).
  template <class M, class... Opts>
  requires PropertyField<T, M, Opts...> || PropertyValueObject<T, M, Opts...> ||
      PropertyGetter<T, M, Opts...>
          Builder && Property(std::string name, M holder, Opts... options) && {
    if constexpr (std::is_member_function_pointer_v<M>) {
      using V = typename detail::GetterValue<M>::type;
      info_.properties_.push_back(
          detail::propertyOfAccessors<T, V>(std::move(name), holder, nullptr, options...));
    } else {
      info_.properties_.push_back(detail::propertyOf<T>(std::move(name), holder, options...));
    }
    return std::move(*this);
  }
  // A property read through `getter` and written through `setter`; then its options.
  template <class G, class S, class... Opts>
  requires PropertyAccessors<T, G, S, Opts...> Builder &&
      Property(std::string name, G getter, S setter, Opts... options) && {
    using V = typename detail::GetterValue<G>::type;
    info_.properties_.push_back(
        detail::propertyOfAccessors<T, V>(std::move(name), getter, setter, options...));
    return std::move(*this);
  }

  operator TypeInfo() && { return std::move(info_); }  // NOLINT: ends the chain

 private:
  // `method` called on `self`, also for handlers with reference parameters
  // (const bus::Message&, const std::string&): the parameter list is passed as a type only.
  template <class C, class M, class... A>
  static auto bindMember(C* self, M C::*method, std::tuple<A...>*) {
    return [self, method](A... args) { return (self->*method)(std::forward<A>(args)...); };
  }
  TypeInfo info_;
};

template <class T>
TypeInfo::Builder<T> TypeInfo::Of(std::string typeName) {
  return Builder<T>(std::move(typeName));
}

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
