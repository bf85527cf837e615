// What can be exported, and how an exported C++ type declares its bus metadata.
//
// C++ cannot list a type's methods or fields at run time, so every exported type declares them
// once, next to the type, in a TypeInfo returned by its Describe():
//
//   class Object : public dbusutil::Implementer {
//    public:
//     bus::Error Enable(bus::Sender sender, bool enable, bool deleteadm, std::string passwd);
//     std::tuple<std::string, bus::Error> Status();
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
//           .Method("Enable", &Object::Enable, R"(in:"enable,deleteadm,passwd")")
//           .Method("Status", &Object::Status, R"(out:"status")")
//           .Method("GetInterfaceName", &Object::GetInterfaceName)  // not a bus method: left out
//           .Signal<Receipt>("Receipt");
//       return info;
//     }
//   };
//
// A method is a bus method when its last result is bus::Error (see lib/bus/method.h); its
// bus::Sender and const bus::Message& parameters are filled by the dispatcher and are not bus
// arguments. The third argument of Method is the method's description string, which names the
// arguments: `in:"a,b" out:"c"` (read by lookupDescription in implementer_static.h). Signal
// argument names and types come from the record's BusFields(). Signatures are derived from the
// C++ types at compile time.
//
// The type's name in fault messages ("serve.Object") is derived from its C++ name unless Of is
// given one. An ImplementerExt lists its methods itself at export (GetExportedMethods) and uses
// its TypeInfo for its type name, signals and fields only.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/bus/connection.h"
#include "lib/bus/method.h"
#include "lib/bus/traits.h"
#include "lib/dbusutil/prop_decl.h"

namespace dbusutil {

class TypeInfo;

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

// One method that an ImplementerExt serves: the handler and the names of its arguments.
struct ExportedMethod {
  std::string Name;
  bus::Method Fn;
  std::vector<std::string> InArgs;
  std::vector<std::string> OutArgs;
};

// An ordered list of ExportedMethod. Len, Less and Swap let a caller sort it by name; the
// framework itself keeps the order it is given.
class ExportedMethods {
 public:
  ExportedMethods() = default;
  ExportedMethods(std::initializer_list<ExportedMethod> methods) : list_(methods) {}

  void Add(ExportedMethod method) { list_.push_back(std::move(method)); }
  size_t Len() const { return list_.size(); }
  // Whether entry i's name sorts before entry j's in plain byte order.
  bool Less(size_t i, size_t j) const { return list_[i].Name < list_[j].Name; }
  void Swap(size_t i, size_t j) { std::swap(list_[i], list_[j]); }
  const ExportedMethod& operator[](size_t i) const { return list_[i]; }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

  // Name -> handler, filled in list order (a later entry replaces an earlier one of the same
  // name).
  bus::MethodTable toMethodTable() const;

 private:
  std::vector<ExportedMethod> list_;
};

// An Implementer that lists the methods it serves itself.
class ImplementerExt : public Implementer {
 public:
  virtual ExportedMethods GetExportedMethods() = 0;
};

// The metadata of one exported type. Build it with TypeInfo::Of<T>() and the chained
// declarations of TypeInfo::Builder.
class TypeInfo {
 public:
  // One method of the type: its signatures, and how to bind it to an object of the type.
  struct MethodDecl {
    bool busMethod = false;
    std::vector<std::string> inSignatures;   // bus in-arguments (sender and message skipped)
    std::vector<std::string> outSignatures;  // results before the trailing bus::Error
    std::function<bus::Method(Implementer&)> bind;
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
  // The `methods` record: method name -> description string.
  const std::map<std::string, std::string>& MethodDescriptions() const { return descriptions_; }
  // The `signals` record, in declaration order.
  const std::vector<SignalDecl>& Signals() const { return signals_; }
  // The data fields, in declaration order.
  const std::vector<FieldInfo>& Fields() const { return fields_; }

  // The table that serves `object` (which must be of the described type): every declared bus
  // method bound to it, under its own name.
  bus::MethodTable BindMethods(Implementer& object) const;

  // "ns.Type" from a C++ type's demangled name "ns::Type".
  static std::string QualifiedName(const std::type_info& type);

 private:
  std::string typeName_;
  std::map<std::string, MethodDecl> methods_;
  std::map<std::string, std::string> descriptions_;
  std::vector<SignalDecl> signals_;
  std::vector<FieldInfo> fields_;
};

template <class T>
class TypeInfo::Builder {
  static_assert(std::is_base_of_v<Implementer, T>, "an exported type derives from Implementer");

 public:
  explicit Builder(std::string typeName) { info_.typeName_ = std::move(typeName); }

  // A public method of T (or of a base of T), with its description string (argument names).
  // Methods that do not end in bus::Error are accepted and left out of the bus interface.
  template <class C, class M>
  Builder&& Method(const std::string& name, M C::*method, std::string description = {}) && {
    static_assert(std::is_base_of_v<C, T>, "a method of the described type");
    using Info = bus::MethodInfo<M C::*>;
    TypeInfo::MethodDecl decl;
    decl.busMethod = Info::kBusMethod;
    decl.inSignatures = Info::InSignatures();
    decl.outSignatures = Info::OutSignatures();
    decl.bind = [method](Implementer& object) {
      C* self = &static_cast<T&>(object);
      return bindMember(self, method, static_cast<typename Info::Sig::Args*>(nullptr));
    };
    info_.methods_[name] = std::move(decl);
    info_.descriptions_[name] = std::move(description);
    return std::move(*this);
  }

  // A signal whose arguments are the members of record R (declared with BusFields()).
  template <bus::Record R>
  Builder&& Signal(std::string name) && {
    TypeInfo::SignalDecl decl{std::move(name), {}};
    constexpr auto fields = R::BusFields();
    std::apply(
        [&](const auto&... field) {
          (decl.args.push_back({field.name, signatureOfMember(field.member)}), ...);
        },
        fields);
    info_.signals_.push_back(std::move(decl));
    return std::move(*this);
  }

  // A data field of T (or of a base of T), public or not, with its annotation string; fields
  // are listed in declaration order (prop_decl.h).
  template <class C, class F>
  Builder&& Field(std::string name, F C::*member, std::string tag = {}) && {
    info_.fields_.push_back(fieldInfoOf<T>(std::move(name), member, std::move(tag), true));
    return std::move(*this);
  }
  template <class C, class F>
  Builder&& PrivateField(std::string name, F C::*member) && {
    info_.fields_.push_back(fieldInfoOf<T>(std::move(name), member, {}, false));
    return std::move(*this);
  }

  operator TypeInfo() && { return std::move(info_); }  // NOLINT: ends the chain

 private:
  // Like bus::Method::Bind, but also for handlers with reference parameters
  // (const bus::Message&, const std::string&): the parameter list is passed as a type only.
  template <class C, class M, class... A>
  static bus::Method bindMember(C* self, M C::*method, std::tuple<A...>*) {
    return bus::Method::Of(
        [self, method](A... args) { return (self->*method)(std::forward<A>(args)...); });
  }
  template <class C, class F>
  static std::string signatureOfMember(F C::*) {
    return bus::SignatureOf<F>();
  }
  TypeInfo info_;
};

template <class T>
TypeInfo::Builder<T> TypeInfo::Of(std::string typeName) {
  return Builder<T>(std::move(typeName));
}

}  // namespace dbusutil
