// SPDX-License-Identifier: LGPL-2.1-or-later
// Dynamic D-Bus values.
//
// Variant holds any D-Bus value together with its type signature: a basic value, an array
// (its elements), a dictionary (its entries as key, value, key, value, ...), a structure (its
// fields) or a variant (its one contained value). It is what travels between the typed layer
// (traits.h) and the wire, what properties and signal bodies hold, and it compares deeply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace bus {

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

class Variant {
 public:
  using Scalar = std::variant<std::monostate, bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                              int64_t, uint64_t, double, std::string, UnixFd>;

  // An empty Variant has the signature "" and no value; it cannot be sent.
  Variant() = default;

  // Basic values. Strings, object paths and signatures keep their text in the scalar.
  static Variant Bool(bool v) { return Basic("b", v); }
  static Variant Byte(uint8_t v) { return Basic("y", v); }
  static Variant Int16(int16_t v) { return Basic("n", v); }
  static Variant Uint16(uint16_t v) { return Basic("q", v); }
  static Variant Int32(int32_t v) { return Basic("i", v); }
  static Variant Uint32(uint32_t v) { return Basic("u", v); }
  static Variant Int64(int64_t v) { return Basic("x", v); }
  static Variant Uint64(uint64_t v) { return Basic("t", v); }
  static Variant Double(double v) { return Basic("d", v); }
  static Variant String(std::string v) { return Basic("s", std::move(v)); }
  static Variant Path(std::string v) { return Basic("o", std::move(v)); }
  static Variant Sig(std::string v) { return Basic("g", std::move(v)); }
  static Variant Fd(UnixFd v) { return Basic("h", std::move(v)); }
  // Containers. `elementSignature` is needed because an empty array still has a type.
  static Variant Array(std::string elementSignature, std::vector<Variant> elements);
  // Entries alternate key, value. Signature "a{" + key + value + "}".
  static Variant Dict(std::string keySignature, std::string valueSignature,
                      std::vector<Variant> keysAndValues);
  static Variant Struct(std::vector<Variant> fields);
  // A "v": the contained value keeps its own signature.
  static Variant Boxed(Variant inner);

  const std::string& signature() const { return sig_; }
  bool empty() const { return sig_.empty(); }
  const Scalar& scalar() const { return scalar_; }
  // Array elements, dictionary keys and values interleaved, structure fields, or the one
  // value inside a "v".
  const std::vector<Variant>& children() const { return children_; }

  // Typed access to a basic value; nullptr when the value holds another scalar type.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&scalar_);
  }

  // The contained value of a "v" (empty Variant for anything else).
  const Variant& inner() const;

  bool operator==(const Variant& o) const {
    return sig_ == o.sig_ && scalar_ == o.scalar_ && children_ == o.children_;
  }

  // A readable rendering for logs and test failures, e.g. "as [\"a\", \"b\"]".
  std::string DebugString() const;

 private:
  static Variant Basic(std::string sig, Scalar s) {
    Variant v;
    v.sig_ = std::move(sig);
    v.scalar_ = std::move(s);
    return v;
  }
  std::string sig_;
  Scalar scalar_;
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

}  // namespace bus
