// SPDX-License-Identifier: LGPL-2.1-or-later
// How an exported type declares its properties, and what a property is.
//
// C++ cannot list a type's fields at run time, so each exported type declares its properties
// in its TypeInfo (implementer.h), each with what holds its value and the lock that guards it:
//
//   class Player : public dbusutil::Implementer {
//    public:
//     std::shared_mutex PropsMu;  // guards Title and Volume
//     std::string Title;
//     int32_t Volume = 0;
//     Counter Plays;               // a value object (Property): guards itself
//     ...
//     const dbusutil::TypeInfo& Describe() const override {
//       static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Player>()
//           .Property("Title", &Player::Title, &Player::PropsMu)
//           .Property("Volume", &Player::Volume, &Player::PropsMu, Access::kReadWrite,
//                     Emit::kInvalidates)
//           .Property("Plays", &Player::Plays, Access::kReadWrite)
//           .Property("Uptime", &Player::Uptime)                        // a getter
//           .Property("Mode", &Player::Mode, &Player::SetMode, &Player::PropsMu);
//       return info;
//     }
//   };
//
// What holds the value is one of:
//  - a data member of a type with a D-Bus mapping; its lock must be given;
//  - a getter (`V Get() const`), with an optional setter (`void Set(V)`): the framework reads
//    and writes through them; the lock is optional (accessors may guard themselves);
//  - a value object (`Property`) held as the member itself or through a pointer; it guards
//    itself, and an own lock may be given as well. A pointer must hold its value object when
//    its object is registered, and that object stays the property's for the registration.
// After the holder come, in any order and each at most once: the lock (a std::shared_mutex
// member of the type), the access (default read; a setter makes it readwrite) and the emit kind
// (default true). A getter without a setter is always read-only. The framework takes the lock
// shared while reading and exclusively while comparing and storing; code of the exported type
// that touches the value must take the same lock the same way. Declarations that do not fit
// these forms do not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "hardenix/bus/error.h"
#include "hardenix/dbusutil/prop_value.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

class Implementer;
class Service;

// Access of a property: bit 0 readable, bit 1 writable.
enum class Access : unsigned { kRead = 1, kWrite = 2, kReadWrite = 3 };
// How a change is announced: not at all, with the new value, or by name only.
enum class Emit : unsigned { kNever = 0, kValue = 1, kInvalidates = 2 };

// "read", "write", "readwrite"; "invalid(N)" for any other value.
std::string String(Access a);
// "false", "true", "invalidates"; "invalid(N)" for any other value.
std::string String(Emit e);

// A value object: holds a property's value itself instead of a plain field, and guards it.
class Property {
 public:
  // The value, or the error that answers the read.
  using GetResult = bus::Result<Value>;
  // Whether the value changed, or the error that answers the write.
  using SetResult = bus::Result<bool>;
  virtual ~Property() = default;
  // The type of the value; the property's signature derives from it.
  virtual const ValueType& GetType() const = 0;
  virtual GetResult GetValue() = 0;
  // Called once when an exported object's property table is built; the value object calls
  // `fn` with the new value whenever the value changes by its own doing.
  virtual void SetNotifyChangedFunc(std::function<void(const Value&)> fn) = 0;
  virtual SetResult SetValue(const Value& v) = 0;
};

// How a property's value is held: a value the framework reads and writes (a member or
// accessors), a member pointing to a value object, or a member that is itself a value object.
enum class PropertyHolding : unsigned { Value = 0, Pointer = 1, Embedded = 2 };

// One declared property of an exported type: what holds its value in an object of the type.
struct PropertyDecl {
  std::string name;
  Access access = Access::kRead;
  Emit emit = Emit::kValue;
  PropertyHolding holding = PropertyHolding::Value;
  // Holding Value: the value's type, its reader and its writer (null for a read-only getter).
  const ValueType* type = nullptr;
  std::string typeName;  // the C++ type of the holder, for messages
  std::function<Value(Implementer&)> get;
  std::function<void(Implementer&, const Value&)> set;
  // Holdings Pointer and Embedded: the value object (nullptr when a pointer holds none).
  std::function<Property*(Implementer&)> valueObject;
  // The lock that guards the value; null when none was given.
  std::function<std::shared_mutex*(Implementer&)> lock;
};

// Which property of which object.
struct PropertyInfo {
  std::string path;
  std::string interface;
  std::string name;
};

// A request from the bus: the property and who asks.
struct PropertyAccess : PropertyInfo {
  std::string sender;  // the caller's unique bus name
  Service* service = nullptr;
  // The caller's process ID and Unix user ID, asked of the bus driver.
  bus::Result<uint32_t> GetPID() const;
  bus::Result<uint32_t> GetUID() const;
};

struct PropertyRead : PropertyAccess {};

struct PropertyWrite : PropertyAccess {
  // The new value. A write callback may replace it; the replacement is stored and announced.
  dbusutil::Value value;
};

// Handed to change callbacks.
struct PropertyChanged : PropertyInfo {
  dbusutil::Value value;
};

// A read or write callback refuses the request by returning a failed Result.
using PropertyReadCallback = std::function<bus::Result<void>(const PropertyRead&)>;
using PropertyWriteCallback = std::function<bus::Result<void>(PropertyWrite&)>;
using PropertyChangedCallback = std::function<void(const PropertyChanged&)>;

namespace detail {
template <class F>
struct PropertyPointee {
  using type = void;
};
template <class P>
struct PropertyPointee<P*> {
  using type = P;
};
template <class P>
struct PropertyPointee<std::shared_ptr<P>> {
  using type = P;
};
template <class P>
struct PropertyPointee<std::unique_ptr<P>> {
  using type = P;
};
template <class F>
inline constexpr bool kPointsToProperty =
    std::is_base_of_v<Property, typename PropertyPointee<F>::type>;

// A lock member of T (declared in T or in a base of T).
template <class T, class Opt>
inline constexpr bool kIsLockOf = false;
template <class T, class C>
inline constexpr bool kIsLockOf<T, std::shared_mutex C::*> = std::is_base_of_v<C, T>;

template <class Opt, class... Opts>
inline constexpr size_t kCount = (size_t{std::is_same_v<Opt, Opts>} + ... + 0);
template <class T, class... Opts>
inline constexpr size_t kLockCount = (size_t{kIsLockOf<T, Opts>} + ... + 0);

template <class T, class... Opts>
concept PropertyOptions =
    ((std::is_same_v<Opts, Access> || std::is_same_v<Opts, Emit> || kIsLockOf<T, Opts>)&&...) &&
    kCount<Access, Opts...> <= 1 && kCount<Emit, Opts...> <= 1 && kLockCount<T, Opts...> <= 1;

template <class T, class Opt>
void applyOption(PropertyDecl& decl, Opt option) {
  if constexpr (std::is_same_v<Opt, Access>) {
    decl.access = option;
  } else if constexpr (std::is_same_v<Opt, Emit>) {
    decl.emit = option;
  } else {
    decl.lock = [option](Implementer& object) { return &(static_cast<T&>(object).*option); };
  }
}

template <class T, class... Opts>
PropertyDecl withOptions(PropertyDecl decl, Opts... options) {
  (applyOption<T>(decl, options), ...);
  return decl;
}

// The value type of a getter `V Get() const` (V may be a const reference).
template <class G>
struct GetterValue {};
template <class C, class R>
struct GetterValue<R (C::*)() const> {
  using type = std::remove_cvref_t<R>;
};
template <class C, class R>
struct GetterValue<R (C::*)() const noexcept> {
  using type = std::remove_cvref_t<R>;
};
template <class S>
struct SetterValue {};
template <class C, class A>
struct SetterValue<void (C::*)(A)> {
  using type = std::remove_cvref_t<A>;
};
template <class C, class A>
struct SetterValue<void (C::*)(A) noexcept> {
  using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// The ways a member of T can hold a property's value, with the options given after it.
template <class T, class M, class... Opts>
concept PropertyField = std::is_member_object_pointer_v<M> && detail::PropertyOptions<T, Opts...> &&
    requires(T& object, M member) {
  requires BusMapped<std::remove_cvref_t<decltype(object.*member)>>;
  requires detail::kLockCount<T, Opts...>
  == 1;  // a plain value needs its lock
};
template <class T, class M, class... Opts>
concept PropertyValueObject = std::is_member_object_pointer_v<M> &&
    detail::PropertyOptions<T, Opts...> && requires(T& object, M member) {
  requires std::is_base_of_v<Property, std::remove_cvref_t<decltype(object.*member)>> ||
      detail::kPointsToProperty<std::remove_cvref_t<decltype(object.*member)>>;
};
template <class T, class G, class... Opts>
concept PropertyGetter = std::is_member_function_pointer_v<G> &&
    detail::PropertyOptions<T, Opts...> && detail::kCount<Access, Opts...>
== 0 && requires {
  requires BusMapped<typename detail::GetterValue<G>::type>;
};
template <class T, class G, class S, class... Opts>
concept PropertyAccessors = std::is_member_function_pointer_v<G> &&
    std::is_member_function_pointer_v<S> && detail::PropertyOptions<T, Opts...> && requires {
  requires BusMapped<typename detail::GetterValue<G>::type>;
  requires std::is_same_v < typename detail::GetterValue<G>::type,
  typename detail::SetterValue<S>::type > ;
};

namespace detail {
// The declaration of a property held by the data member `member` of T.
template <class T, class C, class F, class... Opts>
PropertyDecl propertyOf(std::string name, F C::*member, Opts... options) {
  PropertyDecl decl;
  decl.name = std::move(name);
  decl.typeName = TypeName(typeid(F));
  if constexpr (BusMapped<F>) {
    decl.type = &ValueTypeOf<F>();
    decl.get = [member](Implementer& object) -> Value { return static_cast<T&>(object).*member; };
    decl.set = [member](Implementer& object, const Value& value) {
      static_cast<T&>(object).*member = *value.As<F>();
    };
  } else if constexpr (detail::kPointsToProperty<F>) {
    decl.holding = PropertyHolding::Pointer;
    decl.valueObject = [member](Implementer& object) -> Property* {
      return std::to_address(static_cast<T&>(object).*member);
    };
  } else {
    decl.holding = PropertyHolding::Embedded;
    decl.valueObject = [member](Implementer& object) -> Property* {
      return &(static_cast<T&>(object).*member);
    };
  }
  return withOptions<T>(std::move(decl), options...);
}

// The declaration of a property read through `getter` and, unless null, written through
// `setter` (both members of T or of a base of T).
template <class T, class V, class G, class S, class... Opts>
PropertyDecl propertyOfAccessors(std::string name, G getter, S setter, Opts... options) {
  PropertyDecl decl;
  decl.name = std::move(name);
  decl.typeName = TypeName(typeid(V));
  decl.type = &ValueTypeOf<V>();
  decl.get = [getter](Implementer& object) -> Value { return (static_cast<T&>(object).*getter)(); };
  if constexpr (!std::is_null_pointer_v<S>) {
    decl.access = Access::kReadWrite;
    decl.set = [setter](Implementer& object, const Value& value) {
      (static_cast<T&>(object).*setter)(*value.As<V>());
    };
  }
  return withOptions<T>(std::move(decl), options...);
}
}  // namespace detail

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
