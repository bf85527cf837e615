// SPDX-License-Identifier: LGPL-2.1-or-later
// The typed layer: C++ types <-> D-Bus values.
//
// Traits<T> gives, for every supported C++ type, its D-Bus signature as a compile-time string,
// the conversions to and from Variant, and how its values are read from and written to a
// message body without a Variant (Read, Write; codec.h):
//   bool b, uint8_t y, int16_t n, uint16_t q, int32_t i, uint32_t u, int64_t x, uint64_t t,
//   double d, std::string s, ObjectPath o, Signature g, Variant v, UnixFd h,
//   std::vector<T> aT, std::map<K,V> a{KV}, std::tuple<...> (...),
//   and records: a struct that lists its members once with BusFields() becomes (...).
// FromVariant never crashes on a value of the wrong shape: it returns false. Read and Write
// are meant for bodies whose signature was checked against the type; a mismatch is an error of
// the reader or writer, never a crash.
//
// A type of the program's own is mapped by one Traits specialisation and nothing else: its
// signature and the two Variant conversions make it Mapped, so it travels as a method argument
// or result, in a signal, and as a property value, and containers of it are mapped too (Encode
// and Decode go through a Variant for it unless it gives Read and Write as well):
//
//   template <>
//   struct bus::Traits<Celsius> {
//     static constexpr FixedString<1> signature{"d"};
//     static Variant ToVariant(const Celsius& c) { return Variant::Double(c.degrees); }
//     static bool FromVariant(const Variant& v, Celsius& out);
//   };
//
//   struct Point {
//     int32_t x; int32_t y;
//     static constexpr auto BusFields() {
//       return std::make_tuple(bus::Field("x", &Point::x), bus::Field("y", &Point::y));
//     }
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hardenix/bus/codec.h"
#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

namespace hardenix::bus {

// A string usable as a template-time constant; `+` concatenates.
template <size_t N>
struct FixedString {
  std::array<char, N + 1> chars{};
  constexpr FixedString() = default;
  constexpr FixedString(const char (&s)[N + 1]) {  // NOLINT: implicit from literals
    for (size_t i = 0; i <= N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars.data(), N}; }
  std::string str() const { return std::string(view()); }
};
template <size_t N>
FixedString(const char (&)[N]) -> FixedString<N - 1>;

template <size_t A, size_t B>
constexpr FixedString<A + B> operator+(const FixedString<A>& a, const FixedString<B>& b) {
  FixedString<A + B> r;
  for (size_t i = 0; i < A; ++i) r.chars[i] = a.chars[i];
  for (size_t i = 0; i < B; ++i) r.chars[A + i] = b.chars[i];
  r.chars[A + B] = '\0';
  return r;
}

// One named member of a record.
template <class C, class M>
struct FieldDecl {
  const char* name;
  M C::*member;
};
template <class C, class M>
constexpr FieldDecl<C, M> Field(const char* name, M C::*member) {
  return {name, member};
}

template <class T>
concept Record = requires {
  T::BusFields();
};

// A type without a specialisation has no mapping: its Traits is empty.
template <class T, class = void>
struct Traits {};

// Whether T has a D-Bus mapping: its Traits gives a signature and the Variant conversions.
// Every part of the framework that takes typed values (handlers, signals, properties, proxies)
// asks this and nothing else.
template <class T>
concept Mapped = requires(const T& value, const Variant& v, T& out) {
  { Traits<T>::signature.view() } -> std::convertible_to<std::string_view>;
  { Traits<T>::ToVariant(value) } -> std::same_as<Variant>;
  { Traits<T>::FromVariant(v, out) } -> std::same_as<bool>;
};

// Writes or reads one value of type T through its Traits (defined at the end of this file).
template <Mapped T>
void Encode(MessageWriter& w, const T& v);
template <Mapped T>
void Decode(MessageReader& r, T& out);

#define HARDENIX_BUS_BASIC(Type, Code, Make)                                       \
  template <>                                                                      \
  struct Traits<Type> {                                                            \
    static constexpr FixedString<1> signature{{Code, '\0'}};                       \
    static Variant ToVariant(const Type& v) { return Variant::Make(v); }           \
    static bool FromVariant(const Variant& v, Type& out) {                         \
      const Type* p = v.signature() == signature.view() ? v.get<Type>() : nullptr; \
      if (p) out = *p;                                                             \
      return p != nullptr;                                                         \
    }                                                                              \
    static void Write(MessageWriter& w, const Type& v) { w.Put(v); }               \
    static void Read(MessageReader& r, Type& out) { r.Get(out); }                  \
  };
HARDENIX_BUS_BASIC(bool, 'b', Bool)
HARDENIX_BUS_BASIC(uint8_t, 'y', Byte)
HARDENIX_BUS_BASIC(int16_t, 'n', Int16)
HARDENIX_BUS_BASIC(uint16_t, 'q', Uint16)
HARDENIX_BUS_BASIC(int32_t, 'i', Int32)
HARDENIX_BUS_BASIC(uint32_t, 'u', Uint32)
HARDENIX_BUS_BASIC(int64_t, 'x', Int64)
HARDENIX_BUS_BASIC(uint64_t, 't', Uint64)
HARDENIX_BUS_BASIC(double, 'd', Double)
HARDENIX_BUS_BASIC(std::string, 's', String)
HARDENIX_BUS_BASIC(UnixFd, 'h', Fd)
#undef HARDENIX_BUS_BASIC

template <class Wrapper, char Code>
struct TextTraits {
  static constexpr FixedString<1> signature{{Code, '\0'}};
  static Variant ToVariant(const Wrapper& v) {
    return Code == 'o' ? Variant::Path(v.value) : Variant::Sig(v.value);
  }
  static bool FromVariant(const Variant& v, Wrapper& out) {
    const std::string* p = v.signature() == signature.view() ? v.get<std::string>() : nullptr;
    if (p) out.value = *p;
    return p != nullptr;
  }
  static void Write(MessageWriter& w, const Wrapper& v) { w.PutText(Code, v.value); }
  static void Read(MessageReader& r, Wrapper& out) { r.GetText(Code, out.value); }
};
template <>
struct Traits<ObjectPath> : TextTraits<ObjectPath, 'o'> {};
template <>
struct Traits<Signature> : TextTraits<Signature, 'g'> {};

template <>
struct Traits<Variant> {
  static constexpr FixedString<1> signature{"v"};
  static Variant ToVariant(const Variant& v) { return Variant::Boxed(v); }
  static bool FromVariant(const Variant& v, Variant& out) {
    if (v.signature() != "v" || v.children().size() != 1) return false;
    out = v.children()[0];
    return true;
  }
  static void Write(MessageWriter& w, const Variant& v) { w.PutBoxed(v); }
  // The value inside is moved out of its box, never copied.
  static void Read(MessageReader& r, Variant& out) {
    Variant boxed;
    r.GetVariant(boxed);
    if (boxed.signature() != "v") return;
    auto inner = std::move(boxed).TakeChildren();
    if (inner.size() == 1) out = std::move(inner[0]);
  }
};

// Arrays of fixed-size numbers travel in one piece, and their Variant holds them packed.
template <Mapped T>
struct Traits<std::vector<T>> {
  static constexpr auto signature = FixedString("a") + Traits<T>::signature;
  static Variant ToVariant(const std::vector<T>& v) {
    if constexpr (PackedElement<T>) {
      return Variant::Array(v);
    } else {
      std::vector<Variant> elements;
      elements.reserve(v.size());
      for (const auto& e : v) elements.push_back(Traits<T>::ToVariant(e));
      return Variant::Array(Traits<T>::signature.str(), std::move(elements));
    }
  }
  static bool FromVariant(const Variant& v, std::vector<T>& out) {
    if (v.signature() != signature.view()) return false;
    if constexpr (PackedElement<T>) {
      const std::vector<T>* packed = v.get<std::vector<T>>();
      if (packed) out = *packed;
      return packed != nullptr;
    } else {
      std::vector<T> result(v.children().size());
      for (size_t i = 0; i < result.size(); ++i) {
        if (!Traits<T>::FromVariant(v.children()[i], result[i])) return false;
      }
      out = std::move(result);
      return true;
    }
  }
  static void Write(MessageWriter& w, const std::vector<T>& v) {
    if constexpr (PackedElement<T>) {
      w.PutArray(v);
    } else {
      w.Open('a', Traits<T>::signature.chars.data());
      for (const auto& e : v) Encode(w, e);
      w.Close();
    }
  }
  static void Read(MessageReader& r, std::vector<T>& out) {
    out.clear();
    if constexpr (PackedElement<T>) {
      r.GetArray(out);
    } else {
      if (!r.Enter('a', Traits<T>::signature.chars.data())) return;
      while (!r.AtEnd()) {
        T element{};
        Decode(r, element);
        out.push_back(std::move(element));
      }
      r.Exit();
    }
  }
};

template <Mapped K, Mapped V, class Cmp, class Alloc>
struct Traits<std::map<K, V, Cmp, Alloc>> {
  using Map = std::map<K, V, Cmp, Alloc>;
  static constexpr auto kEntry = Traits<K>::signature + Traits<V>::signature;
  static constexpr auto kContents = FixedString("{") + kEntry + FixedString("}");
  static constexpr auto signature = FixedString("a") + kContents;
  static Variant ToVariant(const Map& m) {
    std::vector<Variant> entries;
    entries.reserve(m.size() * 2);
    for (const auto& [k, v] : m) {
      entries.push_back(Traits<K>::ToVariant(k));
      entries.push_back(Traits<V>::ToVariant(v));
    }
    return Variant::Dict(Traits<K>::signature.str(), Traits<V>::signature.str(),
                         std::move(entries));
  }
  static bool FromVariant(const Variant& v, Map& out) {
    if (v.signature() != signature.view() || v.children().size() % 2 != 0) return false;
    Map result;
    for (size_t i = 0; i < v.children().size(); i += 2) {
      K key{};
      V value{};
      if (!Traits<K>::FromVariant(v.children()[i], key) ||
          !Traits<V>::FromVariant(v.children()[i + 1], value)) {
        return false;
      }
      result.insert_or_assign(std::move(key), std::move(value));
    }
    out = std::move(result);
    return true;
  }
  static void Write(MessageWriter& w, const Map& m) {
    w.Open('a', kContents.chars.data());
    for (const auto& [k, v] : m) {
      w.Open('e', kEntry.chars.data());
      Encode(w, k);
      Encode(w, v);
      w.Close();
    }
    w.Close();
  }
  // A key given twice keeps its last value.
  static void Read(MessageReader& r, Map& out) {
    out.clear();
    if (!r.Enter('a', kContents.chars.data())) return;
    while (!r.AtEnd() && r.Enter('e', kEntry.chars.data())) {
      K key{};
      V value{};
      Decode(r, key);
      Decode(r, value);
      r.Exit();
      out.insert_or_assign(std::move(key), std::move(value));
    }
    r.Exit();
  }
};

// A D-Bus structure has at least one field.
template <Mapped... Ts>
requires(sizeof...(Ts) > 0) struct Traits<std::tuple<Ts...>> {
  static constexpr auto kFields = (FixedString("") + ... + Traits<Ts>::signature);
  static constexpr auto signature = FixedString("(") + kFields + FixedString(")");
  static Variant ToVariant(const std::tuple<Ts...>& t) {
    return std::apply(
        [](const Ts&... fields) { return Variant::Struct({Traits<Ts>::ToVariant(fields)...}); }, t);
  }
  static bool FromVariant(const Variant& v, std::tuple<Ts...>& out) {
    if (v.signature() != signature.view() || v.children().size() != sizeof...(Ts)) return false;
    std::tuple<Ts...> result;
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return (Traits<Ts>::FromVariant(v.children()[I], std::get<I>(result)) && ...);
    }
    (std::index_sequence_for<Ts...>{});
    if (ok) out = std::move(result);
    return ok;
  }
  static void Write(MessageWriter& w, const std::tuple<Ts...>& t) {
    w.Open('r', kFields.chars.data());
    std::apply([&](const Ts&... fields) { (Encode(w, fields), ...); }, t);
    w.Close();
  }
  static void Read(MessageReader& r, std::tuple<Ts...>& out) {
    if (!r.Enter('r', kFields.chars.data())) return;
    std::apply([&](Ts&... fields) { (Decode(r, fields), ...); }, out);
    r.Exit();
  }
};

namespace detail {
template <class F>
struct FieldType;
template <class C, class M>
struct FieldType<FieldDecl<C, M>> {
  using type = M;
};
template <class T>
using FieldsTuple = decltype(T::BusFields());
template <class T, size_t I>
using FieldAt = typename FieldType<std::tuple_element_t<I, FieldsTuple<T>>>::type;

template <class T, size_t... I>
constexpr auto RecordFields(std::index_sequence<I...>) {
  return (FixedString("") + ... + Traits<FieldAt<T, I>>::signature);
}

// A record is mapped when it has at least one field and every field is.
template <class T, size_t... I>
constexpr bool FieldsMapped(std::index_sequence<I...>) {
  return sizeof...(I) > 0 && (Mapped<FieldAt<T, I>> && ...);
}
template <class T>
concept MappedRecord = Record<T> &&
    FieldsMapped<T>(std::make_index_sequence<std::tuple_size_v<FieldsTuple<T>>>{});
}  // namespace detail

template <detail::MappedRecord T>
struct Traits<T> {
  static constexpr size_t kFields = std::tuple_size_v<detail::FieldsTuple<T>>;
  static constexpr auto kFieldSignatures =
      detail::RecordFields<T>(std::make_index_sequence<kFields>{});
  static constexpr auto signature = FixedString("(") + kFieldSignatures + FixedString(")");

  static Variant ToVariant(const T& r) {
    constexpr auto fields = T::BusFields();
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return Variant::Struct(
          {Traits<detail::FieldAt<T, I>>::ToVariant(r.*(std::get<I>(fields).member))...});
    }
    (std::make_index_sequence<kFields>{});
  }
  static bool FromVariant(const Variant& v, T& out) {
    if (v.signature() != signature.view() || v.children().size() != kFields) return false;
    constexpr auto fields = T::BusFields();
    T result{};
    bool ok = [&]<size_t... I>(std::index_sequence<I...>) {
      return (Traits<detail::FieldAt<T, I>>::FromVariant(v.children()[I],
                                                         result.*(std::get<I>(fields).member)) &&
              ...);
    }
    (std::make_index_sequence<kFields>{});
    if (ok) out = std::move(result);
    return ok;
  }
  static void Write(MessageWriter& w, const T& r) {
    w.Open('r', kFieldSignatures.chars.data());
    std::apply([&](const auto&... field) { (Encode(w, r.*(field.member)), ...); }, T::BusFields());
    w.Close();
  }
  static void Read(MessageReader& r, T& out) {
    if (!r.Enter('r', kFieldSignatures.chars.data())) return;
    std::apply([&](const auto&... field) { (Decode(r, out.*(field.member)), ...); },
               T::BusFields());
    r.Exit();
  }
};

// Whether T is read from a message by Read code all the way down, so that a body of T's
// signature that reads without error holds a T. A type read through its FromVariant (one
// whose Traits give no Read) may refuse a value of the right signature, which Decode does
// not tell.
template <class T>
inline constexpr bool kReadsDirectly = requires(MessageReader& r, T& out) {
  Traits<T>::Read(r, out);
};
template <class T>
inline constexpr bool kReadsDirectly<std::vector<T>> = kReadsDirectly<T>;
template <class K, class V, class Cmp, class Alloc>
inline constexpr bool kReadsDirectly<std::map<K, V, Cmp, Alloc>> = (kReadsDirectly<K> &&
                                                                    kReadsDirectly<V>);
template <class... Ts>
inline constexpr bool kReadsDirectly<std::tuple<Ts...>> = (kReadsDirectly<Ts> && ...);
namespace detail {
template <class T, size_t... I>
constexpr bool FieldsReadDirectly(std::index_sequence<I...>) {
  return (kReadsDirectly<FieldAt<T, I>> && ...);
}
}  // namespace detail
template <detail::MappedRecord T>
inline constexpr bool kReadsDirectly<T> = detail::FieldsReadDirectly<T>(
    std::make_index_sequence<std::tuple_size_v<detail::FieldsTuple<T>>>{});

// Convenience wrappers.
template <class T>
requires Mapped<std::decay_t<T>> std::string SignatureOf() {
  return Traits<std::decay_t<T>>::signature.str();
}
template <Mapped T>
Variant ToVariant(const T& v) {
  return Traits<T>::ToVariant(v);
}
template <Mapped T>
bool FromVariant(const Variant& v, T& out) {
  return Traits<T>::FromVariant(v, out);
}
template <Mapped T>
void Encode(MessageWriter& w, const T& v) {
  if constexpr (requires { Traits<T>::Write(w, v); }) {
    Traits<T>::Write(w, v);
  } else {
    w.PutVariant(Traits<T>::ToVariant(v));
  }
}
template <Mapped T>
void Decode(MessageReader& r, T& out) {
  if constexpr (requires { Traits<T>::Read(r, out); }) {
    Traits<T>::Read(r, out);
  } else {
    Variant v;
    r.GetVariant(v);
    Traits<T>::FromVariant(v, out);
  }
}
// Wraps a typed value into a "v".
template <Mapped T>
Variant MakeVariant(const T& v) {
  return Variant::Boxed(Traits<T>::ToVariant(v));
}

}  // namespace hardenix::bus

#pragma GCC visibility pop
