// SPDX-License-Identifier: LGPL-2.1-or-later
// Dynamic D-Bus values.
//
// Variant holds any D-Bus value together with its type signature: a basic value, an array
// (its elements), a dictionary (its entries as key, value, key, value, ...), a structure (its
// fields) or a variant (its one contained value). It is what travels between the typed layer
// (traits.h) and the wire, what properties and signal bodies hold, and it compares deeply.
//
// An array of fixed-size numbers ("ay", "an", "aq", "ai", "au", "ax", "at", "ad") is always
// held packed: one std::vector of the element type in the scalar, no Variant per element, so
// that such an array costs what its elements weigh (a 16 MiB "ay" is one 16 MiB buffer).
// Array() packs such elements itself, so each value has exactly one form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#pragma GCC visibility push(default)

namespace hardenix::bus {

// An object path ("o"). Validity is checked where it matters (export, send).
struct ObjectPath {
  std::string value;
  bool operator==(const ObjectPath&) const = default;
  auto operator<=>(const ObjectPath&) const = default;
};

// A type signature ("g").
struct Signature {
  std::string value;
  bool operator==(const Signature&) const = default;
  auto operator<=>(const Signature&) const = default;
};

// A Unix file descriptor ("h"). Owns a duplicate of the descriptor it was made from; copies
// share it. Two UnixFd compare equal when they share the same descriptor.
class UnixFd {
 public:
  UnixFd() = default;
  // Duplicates `fd` (with close-on-exec); the caller keeps its own descriptor.
  static UnixFd Dup(int fd);
  // Takes ownership of `fd`.
  static UnixFd Adopt(int fd);
  int get() const { return fd_ ? *fd_ : -1; }
  bool operator==(const UnixFd& o) const { return fd_ == o.fd_; }

 private:
  std::shared_ptr<const int> fd_;
};

// The element types of the arrays that a Variant holds packed, and their type codes.
template <class T>
concept PackedElement = std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
    std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
    std::same_as<T, int64_t> || std::same_as<T, uint64_t> || std::same_as<T, double>;
template <PackedElement T>
inline constexpr char kPackedCode = std::is_same_v<T, uint8_t>    ? 'y'
                                    : std::is_same_v<T, int16_t>  ? 'n'
                                    : std::is_same_v<T, uint16_t> ? 'q'
                                    : std::is_same_v<T, int32_t>  ? 'i'
                                    : std::is_same_v<T, uint32_t> ? 'u'
                                    : std::is_same_v<T, int64_t>  ? 'x'
                                    : std::is_same_v<T, uint64_t> ? 't'
                                                                  : 'd';
// True for the type codes of PackedElement.
bool IsPackedCode(char code);
// Calls fn.template operator()<T>() for the PackedElement T whose code is `code`, which must
// be one (IsPackedCode), and returns what it returns.
template <class F>
decltype(auto) WithPackedElement(char code, F&& fn) {
  switch (code) {
    case 'y':
      return fn.template operator()<uint8_t>();
    case 'n':
      return fn.template operator()<int16_t>();
    case 'q':
      return fn.template operator()<uint16_t>();
    case 'i':
      return fn.template operator()<int32_t>();
    case 'u':
      return fn.template operator()<uint32_t>();
    case 'x':
      return fn.template operator()<int64_t>();
    case 't':
      return fn.template operator()<uint64_t>();
    default:
      return fn.template operator()<double>();
  }
}

namespace detail {
// The alternatives of a Variant's scalar, listed once: the std::variant that holds them, and the
// place of each in the list, which a program can know without instantiating that std::variant.
template <class... A>
struct ScalarTypes {
  using Storage = std::variant<A...>;
  // The index of T among A..., or sizeof...(A) when it is not one of them.
  template <class T>
  static constexpr size_t IndexOf() {
    size_t index = 0;
    const bool found = ((std::is_same_v<T, A> ? true : (++index, false)) || ...);
    return found ? index : sizeof...(A);
  }
  template <class T>
  static constexpr bool kHolds = IndexOf<T>() < sizeof...(A);
};
using ScalarList =
    ScalarTypes<std::monostate, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                uint64_t, double, std::string, UnixFd, std::vector<uint8_t>, std::vector<int16_t>,
                std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
                std::vector<int64_t>, std::vector<uint64_t>, std::vector<double>>;

constexpr size_t Largest(std::initializer_list<size_t> sizes) {
  size_t largest = 0;
  for (size_t size : sizes) largest = size > largest ? size : largest;
  return largest;
}
}  // namespace detail

class Variant {
 public:
  using Scalar = detail::ScalarList::Storage;

  // An empty Variant has the signature "" and no value; it cannot be sent.
  Variant();
  // Making, copying, moving, destroying and comparing a Scalar visits its alternatives; these
  // are compiled once, in the library, and not in every program that holds a Variant.
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // Basic values. Strings, object paths and signatures keep their text in the scalar.
  static Variant Bool(bool v);
  static Variant Byte(uint8_t v);
  static Variant Int16(int16_t v);
  static Variant Uint16(uint16_t v);
  static Variant Int32(int32_t v);
  static Variant Uint32(uint32_t v);
  static Variant Int64(int64_t v);
  static Variant Uint64(uint64_t v);
  static Variant Double(double v);
  static Variant String(std::string v);
  static Variant Path(std::string v);
  static Variant Sig(std::string v);
  static Variant Fd(UnixFd v);
  // Containers. `elementSignature` is needed because an empty array still has a type.
  // Elements of a packed type are packed (elements that do not all match the signature are
  // kept as they are: a value that no typed reader accepts).
  static Variant Array(std::string elementSignature, std::vector<Variant> elements);
  // An array of fixed-size numbers, taking the vector over as its packed form (defined in the
  // library for each PackedElement).
  template <PackedElement T>
  static Variant Array(std::vector<T> elements);
  // Entries alternate key, value. Signature "a{" + key + value + "}".
  static Variant Dict(std::string keySignature, std::string valueSignature,
                      std::vector<Variant> keysAndValues);
  static Variant Struct(std::vector<Variant> fields);
  // A "v": the contained value keeps its own signature.
  static Variant Boxed(Variant inner);

  const std::string& signature() const { return sig_; }
  bool empty() const { return sig_.empty(); }
  // The basic value as a std::variant (a program that visits it includes <variant>).
  const Scalar& scalar() const;
  // Array elements, dictionary keys and values interleaved, structure fields, or the one
  // value inside a "v". Empty for a packed array: its elements are get<std::vector<T>>().
  const std::vector<Variant>& children() const { return children_; }
  // The children, taken over (the Variant is left without them).
  std::vector<Variant> TakeChildren() && { return std::move(children_); }
  // True for an array of fixed-size numbers, whose elements are held packed.
  bool packed() const;

  // Typed access to a basic value or to the elements of a packed array (std::vector<T>);
  // nullptr when the value holds something else.
  template <class T>
  requires detail::ScalarList::kHolds<T>
  const T* get() const {
    return static_cast<const T*>(alternative(detail::ScalarList::IndexOf<T>()));
  }

  // The contained value of a "v" (empty Variant for anything else).
  const Variant& inner() const;

  bool operator==(const Variant& o) const;

  // A readable rendering for logs and test failures, e.g. "as [\"a\", \"b\"]".
  std::string DebugString() const;

 private:
  static Variant Basic(std::string sig, Scalar s);
  // The scalar's value when it holds alternative `index`, else nullptr.
  const void* alternative(size_t index) const;
  Scalar& scalarRef();

  // The scalar lives in raw storage, made, read and destroyed in the library: a std::variant of
  // twenty alternatives costs every source that instantiates it about 80 ms of compile time, and
  // every source that holds a Variant would. The library checks that the storage fits it.
  static constexpr size_t kScalarAlign =
      detail::Largest({alignof(double), alignof(void*), alignof(int64_t)});
  static constexpr size_t kScalarSize =
      detail::Largest(
          {sizeof(std::string), sizeof(std::vector<uint8_t>), sizeof(UnixFd), sizeof(double)}) +
      kScalarAlign;

  std::string sig_;
  alignas(kScalarAlign) unsigned char scalar_[kScalarSize];
  std::vector<Variant> children_;
};

// Signature helpers (pure functions of the D-Bus type grammar).
namespace signature {
// True when `sig` is a sequence of zero or more complete types.
bool IsValid(const std::string& sig);
// True when `sig` is exactly one complete type.
bool IsSingleComplete(const std::string& sig);
// Splits a valid signature into its complete types.
std::vector<std::string> Split(const std::string& sig);
}  // namespace signature

// Name validity (D-Bus rules), usable from any thread.
bool IsValidObjectPath(const std::string& path);
bool IsValidInterfaceName(const std::string& name);
bool IsValidMemberName(const std::string& name);
bool IsValidBusName(const std::string& name);

}  // namespace hardenix::bus

#pragma GCC visibility pop
