// How an exported type declares its properties, and what a property is.
//
// The properties of an exported object are its public data fields. C++ cannot list a type's
// fields at run time, so the type lists them once, in declaration order, in its TypeInfo
// (implementor.h), with Field (public) and PrivateField (not public, hence never a property):
//
//   class Player : public dbusutil::Implementer {
//    public:
//     std::shared_mutex PropsMu;  // guards the plain properties
//     int32_t Volume = 0;
//     std::shared_mutex VolumeMu;  // Volume's own lock, in place of PropsMu
//     std::string Title;
//     ...
//     const dbusutil::TypeInfo& Describe() const override {
//       static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Player>()
//           .Field("PropsMu", &Player::PropsMu)
//           .Field("Volume", &Player::Volume, R"(prop:"access:rw,emit:invalidates")")
//           .Field("VolumeMu", &Player::VolumeMu)
//           .Field("Title", &Player::Title)
//           .PrivateField("secret", &Player::secret_);
//       return info;
//     }
//    private:
//     int secret_ = 0;
//   };
//
// The annotation string is a description string (key:"value" entries); its `prop` entry is the
// property declaration: "-" (not a property) or comma-separated entries "access:r|read|w|write|
// rw|readwrite" and "emit:true|false|invalidates" (defaults: read, true). A field may also hold
// a value object (`Property`): through a pointer (kind 1) or as the field itself (kind 2). A
// pointer field must hold its value object when its object is registered, and that object
// stays the property's for the life of the registration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/bus/error.h"
#include "lib/dbusutil/prop_value.h"

namespace dbusutil {

class Implementer;
class Service;

// Access of a property: bit 0 readable, bit 1 writable.
enum accessType : unsigned { accessRead = 1, accessWrite = 2, accessReadWrite = 3 };
// How a change is announced: not at all, with the new value, or by name only.
enum emitType : unsigned { emitFalse = 0, emitTrue = 1, emitInvalidates = 2 };

// "read", "write", "readwrite"; "invalid(N)" for any other value.
std::string String(accessType a);
// "false", "true", "invalidates"; "invalid(N)" for any other value.
std::string String(emitType e);

inline bool readable(accessType a) {
  return (a & accessRead) != 0;
}
inline bool writable(accessType a) {
  return (a & accessWrite) != 0;
}

struct propTag {
  accessType access = accessRead;
  emitType emit = emitTrue;
  bool operator==(const propTag&) const = default;
};

// Parses a property declaration (the text of a `prop` entry, not "-"). An invalid access or emit
// value is a programming fault of the declaring type and stops the process.
propTag parsePropTag(const std::string& text);

// `s` in double quotes, with backslash escapes for quotes, backslashes and non-printable bytes.
std::string quote(const std::string& s);

// A value object: holds a property's value itself instead of a plain field, and guards it.
class Property {
 public:
  struct GetResult {
    Value value;
    bus::Error err;
  };
  struct SetResult {
    bool changed = false;
    bus::Error err;
  };
  virtual ~Property() = default;
  // The type of the value; the property's signature derives from it.
  virtual const ValueType& GetType() const = 0;
  virtual GetResult GetValue() = 0;
  // Called once when an exported object's property table is built; the value object calls
  // `fn` with the new value whenever the value changes by its own doing.
  virtual void SetNotifyChangedFunc(std::function<void(const Value&)> fn) = 0;
  virtual SetResult SetValue(const Value& v) = 0;
};

// How a property's value is held: a plain field, a field pointing to a value object, or a
// field that is itself a value object.
enum fieldPropValueType : unsigned {
  fieldPropValuePlain = 0,
  fieldPropValuePointer = 1,
  fieldPropValueEmbedded = 2,
};

// The declaration of one property, shared by every object of one interface name.
struct fieldPropStatic {
  std::string name;
  const ValueType* rType = nullptr;  // the value's type
  fieldPropValueType valueType = fieldPropValuePlain;
  std::string signature;   // of rType
  bool hasStruct = false;  // the signature contains a structure
  emitType emit = emitTrue;
  accessType access = accessRead;
};

// One data field of an exported type, with a handle to its storage in a given object.
struct FieldInfo {
  std::string name;
  bool isPublic = false;
  std::string tag;  // the annotation string
  // The field's type: its descriptor when it has a D-Bus mapping, else nullptr.
  const ValueType* type = nullptr;
  std::string typeName;
  bool isRWLock = false;  // the field is a std::shared_mutex
  fieldPropValueType kind = fieldPropValuePlain;
  // The field inside `record` (an object of the declaring type).
  std::function<void*(Implementer& record)> address;
  // For kinds 1 and 2: the value object of the field at `fieldAddr` (nullptr when a pointer
  // field holds none).
  Property* (*valueObject)(void* fieldAddr) = nullptr;
};

// Which property of which object.
struct PropertyInfo {
  std::string Path;
  std::string Interface;
  std::string Name;
};

// A request from the bus: the property and who asks.
struct PropertyAccess : PropertyInfo {
  std::string Sender;  // the caller's unique bus name
  Service* service = nullptr;
  // The caller's process ID and Unix user ID, asked of the bus driver.
  bus::Result<uint32_t> GetPID() const;
  bus::Result<uint32_t> GetUID() const;
};

struct PropertyRead : PropertyAccess {};

struct PropertyWrite : PropertyAccess {
  // The new value. A write callback may replace it; the replacement is stored and announced.
  dbusutil::Value Value;
};

// Handed to change callbacks.
struct PropertyChanged : PropertyInfo {
  dbusutil::Value Value;
};

// A read or write callback refuses the request by returning a bus error.
using PropertyReadCallback = std::function<bus::Error(const PropertyRead&)>;
using PropertyWriteCallback = std::function<bus::Error(PropertyWrite&)>;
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

template <class F>
void describeType(FieldInfo& f) {
  f.typeName = TypeName(typeid(F));
  f.isRWLock = std::is_same_v<F, std::shared_mutex>;
  if constexpr (BusMapped<F>) f.type = &ValueTypeOf<F>();
  if constexpr (kPointsToProperty<F>) {
    f.kind = fieldPropValuePointer;
    f.valueObject = [](void* addr) -> Property* { return std::to_address(*static_cast<F*>(addr)); };
  } else if constexpr (std::is_base_of_v<Property, F>) {
    f.kind = fieldPropValueEmbedded;
    f.valueObject = [](void* addr) -> Property* { return static_cast<F*>(addr); };
  }
}
}  // namespace detail

// The field `member` of type T (declared in T or in a base of T).
template <class T, class C, class F>
FieldInfo fieldInfoOf(std::string name, F C::*member, std::string tag, bool isPublic) {
  FieldInfo f;
  f.name = std::move(name);
  f.isPublic = isPublic;
  f.tag = std::move(tag);
  f.address = [member](Implementer& record) -> void* { return &(static_cast<T&>(record).*member); };
  detail::describeType<F>(f);
  return f;
}

}  // namespace dbusutil
