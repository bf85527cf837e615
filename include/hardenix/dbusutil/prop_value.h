// SPDX-License-Identifier: LGPL-2.1-or-later
// Dynamically typed property values.
//
// A property's current value travels through the framework without its C++ type being known
// at the call site: read from a field, handed to read/write/change callbacks, compared with the
// stored value, converted, stored back and sent as a D-Bus Variant. `Value` carries any value
// whose type has a D-Bus mapping (bus::Traits) together with its `ValueType`, the run-time
// descriptor of that type (name, signature, zero value, decoding, deep equality, conversions).
//
//   dbusutil::Value v = int32_t{5};      // any mapped type converts implicitly
//   const int32_t* n = v.As<int32_t>();  // nullptr when v holds another type
//   bus::Variant wire = v.ToVariant();   // signature "i"
#pragma once

#include <any>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "hardenix/bus/error.h"
#include "hardenix/bus/traits.h"
#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

// Whether a C++ type has a D-Bus mapping: its bus::Traits, the framework's own or the program's.
template <class T>
concept BusMapped = bus::Mapped<T>;

class Value;

// A number read out of a numeric value, in the widest type of its family.
using Number = std::variant<int64_t, uint64_t, double>;

// Run-time descriptor of a mapped C++ type. One instance per type (ValueTypeOf<T>()), so two
// descriptors describe the same type exactly when their addresses are equal.
class ValueType {
 public:
  virtual ~ValueType() = default;
  // The C++ type name, qualified by its namespace (for messages).
  virtual std::string Name() const = 0;
  // The D-Bus signature of the type.
  virtual std::string Signature() const = 0;
  virtual Value Zero() const = 0;
  // Decodes a bus value into a new value of this type (records from their member lists).
  virtual bus::Result<Value> FromBus(const bus::Variant& v) const = 0;
  // Converts `v` to this type: numbers to any numeric type, texts (string, object path,
  // signature) among each other. None when no conversion applies or the value does not fit.
  virtual std::optional<Value> ConvertFrom(const Value& v) const = 0;

 protected:
  friend class Value;
  virtual bus::Variant ToVariant(const std::any& a) const = 0;
  virtual bool Equal(const std::any& a, const std::any& b) const = 0;
  virtual std::optional<Number> AsNumber(const std::any& a) const = 0;
  virtual const std::string* AsText(const std::any& a) const = 0;
};

template <BusMapped T>
const ValueType& ValueTypeOf();

// A value of any mapped type, or nothing (default-constructed).
class Value {
 public:
  Value() = default;
  template <BusMapped T>
  Value(T v) : type_(&ValueTypeOf<T>()), held_(std::move(v)) {}  // NOLINT: implicit by design
  Value(const char* s) : Value(std::string(s)) {}                // NOLINT

  bool empty() const { return type_ == nullptr; }
  // The descriptor of the held type; only for a non-empty value.
  const ValueType& type() const { return *type_; }
  bool HasType(const ValueType& t) const { return type_ == &t; }
  // The held value if it has type T, else nullptr.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&held_);
  }
  // The D-Bus form; the signature is the held type's own. Empty Variant for an empty value.
  bus::Variant ToVariant() const { return type_ ? type_->ToVariant(held_) : bus::Variant(); }
  std::optional<Number> AsNumber() const;
  const std::string* AsText() const;

  // Deep equality: same type and equal contents (lists and tables element by element,
  // records field by field).
  bool operator==(const Value& o) const {
    if (type_ != o.type_) return false;
    return type_ == nullptr || type_->Equal(held_, o.held_);
  }

 private:
  const ValueType* type_ = nullptr;
  std::any held_;
};

// The name of `t` qualified by its namespace ("dbusutil.Foo").
std::string TypeName(const std::type_info& t);

namespace detail {
template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, bus::ObjectPath> ||
    std::is_same_v<T, bus::Signature>;

// The numeric value of `n` as T, or none when it does not fit (floating point to integer).
template <class T>
std::optional<T> NumberTo(const Number& n) {
  return std::visit(
      [](auto x) -> std::optional<T> {
        if constexpr (std::is_floating_point_v<decltype(x)> && std::is_integral_v<T>) {
          // Outside the target's range (or NaN) a floating-point conversion is undefined.
          constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
          constexpr double hiExclusive =
              2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
          if (!(x >= lo && x < hiExclusive)) return std::nullopt;
        }
        return static_cast<T>(x);  // integers wrap modulo 2^n, as unsigned arithmetic does
      },
      n);
}

// Converts text to an object path or signature only when it is a valid one.
template <class T>
std::optional<T> TextTo(const std::string& s) {
  if constexpr (std::is_same_v<T, std::string>) {
    return s;
  } else if constexpr (std::is_same_v<T, bus::ObjectPath>) {
    if (!bus::IsValidObjectPath(s)) return std::nullopt;
    return T{s};
  } else {
    if (!bus::signature::IsValid(s)) return std::nullopt;
    return T{s};
  }
}

std::string DecodeErrorText(const bus::Variant& v, const std::string& typeName);

template <BusMapped T>
class ValueTypeImpl final : public ValueType {
 public:
  std::string Name() const override { return TypeName(typeid(T)); }
  std::string Signature() const override { return bus::Traits<T>::signature.str(); }
  Value Zero() const override { return T{}; }
  bus::Result<Value> FromBus(const bus::Variant& v) const override {
    T out{};
    if (!bus::Traits<T>::FromVariant(v, out)) return bus::Error::Failed(DecodeErrorText(v, Name()));
    return Value(std::move(out));
  }
  std::optional<Value> ConvertFrom(const Value& v) const override {
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
      if (auto n = v.AsNumber()) {
        if (auto out = NumberTo<T>(*n)) return Value(*out);
      }
    } else if constexpr (kIsText<T>) {
      if (const std::string* s = v.AsText()) {
        if (auto out = TextTo<T>(*s)) return Value(std::move(*out));
      }
    }
    return std::nullopt;
  }

 protected:
  bus::Variant ToVariant(const std::any& a) const override {
    return bus::Traits<T>::ToVariant(*std::any_cast<T>(&a));
  }
  bool Equal(const std::any& a, const std::any& b) const override {
    // The D-Bus forms compare deeply, which also covers records without operator==.
    return ToVariant(a) == ToVariant(b);
  }
  std::optional<Number> AsNumber(const std::any& a) const override {
    if constexpr (std::is_floating_point_v<T>) {
      return Number(static_cast<double>(*std::any_cast<T>(&a)));
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if constexpr (std::is_signed_v<T>) return Number(static_cast<int64_t>(*std::any_cast<T>(&a)));
      return Number(static_cast<uint64_t>(*std::any_cast<T>(&a)));
    }
    return std::nullopt;
  }
  const std::string* AsText(const std::any& a) const override {
    if constexpr (kIsText<T>) {
      if constexpr (std::is_same_v<T, std::string>) {
        return std::any_cast<T>(&a);
      } else {
        return &std::any_cast<T>(&a)->value;
      }
    }
    return nullptr;
  }
};
}  // namespace detail

template <BusMapped T>
const ValueType& ValueTypeOf() {
  static const detail::ValueTypeImpl<T> info;
  return info;
}

// The descriptors of the basic types live in the library (prop_value.cpp instantiates them):
// a program that uses one does not compile it again.
#define HARDENIX_DBUSUTIL_LIBRARY_VALUE_TYPES(X)                                                \
  X(bool)                                                                                       \
  X(uint8_t)                                                                                    \
  X(int16_t) X(uint16_t) X(int32_t) X(uint32_t) X(int64_t) X(uint64_t) X(double) X(std::string) \
      X(bus::ObjectPath) X(bus::Signature) X(bus::Variant)
#define HARDENIX_DBUSUTIL_EXTERN_VALUE_TYPE(Type)    \
  extern template class detail::ValueTypeImpl<Type>; \
  extern template const ValueType& ValueTypeOf<Type>();
HARDENIX_DBUSUTIL_LIBRARY_VALUE_TYPES(HARDENIX_DBUSUTIL_EXTERN_VALUE_TYPE)
#undef HARDENIX_DBUSUTIL_EXTERN_VALUE_TYPE

inline std::optional<Number> Value::AsNumber() const {
  return type_ ? type_->AsNumber(held_) : std::nullopt;
}
inline const std::string* Value::AsText() const {
  return type_ ? type_->AsText(held_) : nullptr;
}

// `v` as a value of type `t`: unchanged when it already has that type, else converted; none
// when no conversion applies.
std::optional<Value> ConvertValue(const Value& v, const ValueType& t);

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
