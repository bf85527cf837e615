// SPDX-License-Identifier: LGPL-2.1-or-later
// Dynamic D-Bus values: container constructors, readable rendering, the type-signature grammar
// and the name rules of the D-Bus specification.
#include "hardenix/bus/variant.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace hardenix::bus {

namespace {

// Deleter for the shared_ptr made in UnixFd::Adopt. It runs once, when the last copy of a UnixFd
// goes, and frees both the kernel descriptor and the heap int that held its number.
void CloseFd(const int* fd) {
  if (*fd >= 0) close(*fd);
  delete fd;
}

}  // namespace

// The caller keeps `fd`, and the result owns a separate duplicate. The lower bound of 3 keeps the
// duplicate off stdin, stdout and stderr, and close-on-exec is set atomically. If fcntl fails, its
// -1 passes through Adopt and gives an empty UnixFd, with errno left for the caller, as wire.cpp's
// ReadBasic expects.
UnixFd UnixFd::Dup(int fd) {
  return Adopt(fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

// Takes ownership of `fd`, so the caller must not close it afterwards. Copies of the result share
// the one descriptor through the reference count. A negative number yields an empty UnixFd with
// nothing to close.
UnixFd UnixFd::Adopt(int fd) {
  UnixFd u;
  if (fd >= 0) u.fd_ = std::shared_ptr<const int>(new int(fd), CloseFd);
  return u;
}

// These eight codes must match the explicit Array instantiations below. 'b' is not among them: a
// D-Bus boolean is four bytes on the wire, so a run of C++ bools could not be copied as one block.
bool IsPackedCode(char code) {
  return code != '\0' && std::string_view("ynqiuxtd").find(code) != std::string_view::npos;
}

namespace {

// The packed form of `elements` when each is a T of its own signature; nullopt otherwise.
template <PackedElement T>
std::optional<std::vector<T>> PackAs(const std::vector<Variant>& elements) {
  std::vector<T> packed;
  packed.reserve(elements.size());
  for (const Variant& e : elements) {
    const T* value =
        e.signature().size() == 1 && e.signature()[0] == kPackedCode<T> ? e.get<T>() : nullptr;
    // Packing is all or nothing: one element of another type gives nullopt, and the caller then
    // keeps the elements as separate children.
    if (!value) return std::nullopt;
    packed.push_back(*value);
  }
  return packed;
}

}  // namespace

// `scalar_` is raw storage in which each constructor builds a Scalar by placement new; launder
// makes the cast pointer refer to that object. Both accessors rely on a live Scalar being there
// from construction until the destructor.
const Variant::Scalar& Variant::scalar() const {
  return *std::launder(reinterpret_cast<const Scalar*>(scalar_));
}

Variant::Scalar& Variant::scalarRef() {
  return *std::launder(reinterpret_cast<Scalar*>(scalar_));
}

// Type-erased lookup: the address of the held value if the Scalar currently holds alternative
// `index`, else null. The caller must cast it to the type at that same index, and the pointer is
// good only until this Variant is changed or destroyed.
const void* Variant::alternative(size_t index) const {
  if (scalar().index() != index) return nullptr;
  return std::visit([](const auto& value) -> const void* { return &value; }, scalar());
}

Variant::Variant() {
  // Checked here, where Scalar's real size is known; if a new alternative makes it larger, the
  // build stops instead of the placement new writing past the buffer.
  static_assert(sizeof(Scalar) <= kScalarSize && alignof(Scalar) <= kScalarAlign,
                "a Variant's storage does not fit its scalar");
  new (scalar_) Scalar();
}
Variant::Variant(const Variant& other) : sig_(other.sig_), children_(other.children_) {
  new (scalar_) Scalar(other.scalar());
}
Variant::Variant(Variant&& other) noexcept
    : sig_(std::move(other.sig_)), children_(std::move(other.children_)) {
  // The source still holds a live, moved-from Scalar, which its own destructor ends.
  new (scalar_) Scalar(std::move(other.scalarRef()));
}
Variant& Variant::operator=(const Variant& other) {
  sig_ = other.sig_;
  // Assigns to the existing Scalar. Building a new one in place would skip the old value's
  // destructor and leak its string, vector or descriptor.
  scalarRef() = other.scalar();
  children_ = other.children_;
  return *this;
}
Variant& Variant::operator=(Variant&& other) noexcept {
  sig_ = std::move(other.sig_);
  scalarRef() = std::move(other.scalarRef());
  children_ = std::move(other.children_);
  return *this;
}
Variant::~Variant() {
  // Raw storage has no destructor of its own, so the Scalar must be ended by hand, exactly once.
  scalarRef().~Scalar();
}

// The signature takes part because one C++ type can serve several D-Bus types: String("/a") and
// Path("/a") hold equal strings but differ as "s" and "o".
bool Variant::operator==(const Variant& o) const {
  return sig_ == o.sig_ && scalar() == o.scalar() && children_ == o.children_;
}

// Pairs a signature with its value without checking that they fit, so each factory below must pass
// the C++ type that AppendBasic in wire.cpp looks up for that code.
Variant Variant::Basic(std::string sig, Scalar s) {
  Variant v;
  v.sig_ = std::move(sig);
  v.scalarRef() = std::move(s);
  return v;
}

Variant Variant::Bool(bool v) {
  return Basic("b", v);
}
Variant Variant::Byte(uint8_t v) {
  return Basic("y", v);
}
Variant Variant::Int16(int16_t v) {
  return Basic("n", v);
}
Variant Variant::Uint16(uint16_t v) {
  return Basic("q", v);
}
Variant Variant::Int32(int32_t v) {
  return Basic("i", v);
}
Variant Variant::Uint32(uint32_t v) {
  return Basic("u", v);
}
Variant Variant::Int64(int64_t v) {
  return Basic("x", v);
}
Variant Variant::Uint64(uint64_t v) {
  return Basic("t", v);
}
Variant Variant::Double(double v) {
  return Basic("d", v);
}
Variant Variant::String(std::string v) {
  return Basic("s", std::move(v));
}
Variant Variant::Path(std::string v) {
  return Basic("o", std::move(v));
}
Variant Variant::Sig(std::string v) {
  return Basic("g", std::move(v));
}
Variant Variant::Fd(UnixFd v) {
  return Basic("h", std::move(v));
}

template <PackedElement T>
Variant Variant::Array(std::vector<T> elements) {
  return Basic(std::string{'a', kPackedCode<T>}, std::move(elements));
}
// The template is defined in this file, so other files can link only to the instantiations listed
// here. A new packed element type needs a line here as well as its code in IsPackedCode.
template Variant Variant::Array(std::vector<uint8_t>);
template Variant Variant::Array(std::vector<int16_t>);
template Variant Variant::Array(std::vector<uint16_t>);
template Variant Variant::Array(std::vector<int32_t>);
template Variant Variant::Array(std::vector<uint32_t>);
template Variant Variant::Array(std::vector<int64_t>);
template Variant Variant::Array(std::vector<uint64_t>);
template Variant Variant::Array(std::vector<double>);

// Tries the packed form first, so Array("i", {Int32(1)}) ends up equal to the typed Array holding
// the int32_t 1. An empty list with a packed code is packed too, as an empty vector. Elements that
// don't match are kept as children and not reported here.
Variant Variant::Array(std::string elementSignature, std::vector<Variant> elements) {
  Variant v;
  v.sig_ = "a" + elementSignature;
  std::optional<Scalar> packed;
  if (elementSignature.size() == 1 && IsPackedCode(elementSignature[0])) {
    // The explicit return type gives the lambda one result type for whichever T is chosen; an
    // empty optional from PackAs stays empty.
    packed = WithPackedElement(elementSignature[0], [&]<class T>() -> std::optional<Scalar> {
      return PackAs<T>(elements);
    });
  }
  if (packed) {
    v.scalarRef() = std::move(*packed);
  } else {
    v.children_ = std::move(elements);
  }
  return v;
}

// The signature alone can't tell: an "ai" whose elements did not match has the same one but keeps
// them in `children_`, with no value in the Scalar.
bool Variant::packed() const {
  return sig_.size() == 2 && sig_[0] == 'a' && IsPackedCode(sig_[1]) &&
         !std::holds_alternative<std::monostate>(scalar());
}

// Takes a flat list of key, value, key, value, so "s" and "v" give "a{sv}". The count is not
// checked for being even here; AppendContainer refuses an odd one when the value is written.
Variant Variant::Dict(std::string keySignature, std::string valueSignature,
                      std::vector<Variant> keysAndValues) {
  Variant v;
  v.sig_ = "a{" + keySignature + valueSignature + "}";
  v.children_ = std::move(keysAndValues);
  return v;
}

Variant Variant::Struct(std::vector<Variant> fields) {
  Variant v;
  v.sig_ = "(";
  // Signatures are read before the fields are moved away. A string and an int32 give "(si)"; no
  // fields give "()", which ParseOne rejects, so such a value cannot be sent.
  for (const auto& f : fields) v.sig_ += f.signature();
  v.sig_ += ")";
  v.children_ = std::move(fields);
  return v;
}

Variant Variant::Boxed(Variant inner) {
  Variant v;
  v.sig_ = "v";
  v.children_.push_back(std::move(inner));
  return v;
}

// For anything but a box, returns a shared empty Variant, so the reference is valid in either
// case. Otherwise it points into this Variant and lives no longer than it.
const Variant& Variant::inner() const {
  static const Variant kEmpty;
  return sig_ == "v" && children_.size() == 1 ? children_[0] : kEmpty;
}

namespace {

std::string Quote(const std::string& s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those of 0x80 and above out of the control range, so UTF-8
  // text passes through unchanged. A newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Appends scalars as a default-formatted stream would print them: integers in decimal, doubles
// as "%g" (six significant digits). Written onto a string, so that the library pulls in no
// iostreams (and with them every locale facet) for a debugging aid.
struct ScalarPrinter {
  std::string& out;
  void operator()(std::monostate) { out += '?'; }
  void operator()(bool b) { out += b ? "true" : "false"; }
  void operator()(uint8_t b) { out += std::to_string(b); }
  void operator()(const std::string& s) { out += Quote(s); }
  void operator()(const UnixFd& fd) { out += "fd " + std::to_string(fd.get()); }
  void operator()(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", d);
    out += buf;
  }
  // Takes the integer types without an overload of their own; for bool, uint8_t and double the
  // exact non-template overloads win.
  template <class N>
  void operator()(N n) {
    out += std::to_string(n);
  }
  template <class N>
  void operator()(const std::vector<N>& elements) {
    out += '[';
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i) out += ", ";
      (*this)(elements[i]);
    }
    out += ']';
  }
};

void Render(const Variant& v, std::string& out);

void RenderList(const std::vector<Variant>& items, const char* open, const char* close,
                std::string& out) {
  out += open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    Render(items[i], out);
  }
  out += close;
}

void Render(const Variant& v, std::string& out) {
  const std::string& sig = v.signature();
  // The order of the tests matters: dictionaries and packed arrays also begin with 'a', and a
  // packed array has no children, so the plain array branch would print it as "[]".
  if (sig.empty()) {
    out += "<empty>";
  } else if (sig == "v") {
    out += "<" + v.inner().DebugString() + ">";
  } else if (sig.compare(0, 2, "a{") == 0) {
    const auto& c = v.children();
    out += '{';
    // Steps through pairs; a last key without a value is left out rather than read past the end.
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      if (i) out += ", ";
      Render(c[i], out);
      out += ": ";
      Render(c[i + 1], out);
    }
    out += '}';
  } else if (v.packed()) {
    std::visit(ScalarPrinter{out}, v.scalar());
  } else if (sig[0] == 'a') {
    RenderList(v.children(), "[", "]", out);
  } else if (sig[0] == '(') {
    RenderList(v.children(), "(", ")", out);
  } else {
    std::visit(ScalarPrinter{out}, v.scalar());
  }
}

}  // namespace

// The signature is written once, at the top, and elements follow without theirs, as in "ai [1,
// 2]". A boxed value comes back through here and so shows its own type: "v <i 5>".
std::string Variant::DebugString() const {
  std::string out;
  if (!empty()) out += sig_ + " ";
  Render(*this, out);
  return out;
}

namespace signature {
namespace {

// Limits from the D-Bus specification.
constexpr size_t kMaxSignatureLength = 255;
// Arrays and structures are counted separately. Each recursive call of ParseOne raises one of the
// two counts, so these limits also bound its stack use.
constexpr int kMaxArrayDepth = 32;
constexpr int kMaxStructDepth = 32;

bool IsBasic(char c) {
  switch (c) {
    case 'y':
    case 'b':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd':
    case 's':
    case 'o':
    case 'g':
    case 'h':
      return true;
    default:
      return false;
  }
}

// Parses one complete type starting at `pos`; returns the position after it or npos.
size_t ParseOne(const std::string& s, size_t pos, int arrays, int structs) {
  if (pos >= s.size()) return std::string::npos;
  char c = s[pos];
  if (IsBasic(c) || c == 'v') return pos + 1;
  if (c == 'a') {
    if (arrays + 1 > kMaxArrayDepth) return std::string::npos;
    // The one place where '{' is accepted. For "a{sv}" the key is at 2, the value ends at 4, where
    // '}' must stand, and 5 is returned. "a{siu}" fails because 'u' stands there.
    if (pos + 1 < s.size() && s[pos + 1] == '{') {
      size_t p = pos + 2;
      // Keys must be basic types, which rules out containers and 'v'.
      if (p >= s.size() || !IsBasic(s[p])) return std::string::npos;
      p = ParseOne(s, p + 1, arrays + 1, structs);
      if (p == std::string::npos || p >= s.size() || s[p] != '}') return std::string::npos;
      return p + 1;
    }
    return ParseOne(s, pos + 1, arrays + 1, structs);
  }
  if (c == '(') {
    if (structs + 1 > kMaxStructDepth) return std::string::npos;
    size_t p = pos + 1;
    // D-Bus has no empty structure, and the loop below would accept one.
    if (p < s.size() && s[p] == ')') return std::string::npos;
    while (p < s.size() && s[p] != ')') {
      p = ParseOne(s, p, arrays, structs + 1);
      if (p == std::string::npos) return p;
    }
    return p < s.size() ? p + 1 : std::string::npos;
  }
  return std::string::npos;
}

}  // namespace

// The empty signature is valid and means no values. Each successful parse moves `pos` on by at
// least one, so the loop ends.
bool IsValid(const std::string& sig) {
  if (sig.size() > kMaxSignatureLength) return false;
  for (size_t pos = 0; pos < sig.size();) {
    pos = ParseOne(sig, pos, 0, 0);
    if (pos == std::string::npos) return false;
  }
  return true;
}

// "ii" fails since the first type ends at 1, not 2; a malformed signature gives npos, which no
// size equals.
bool IsSingleComplete(const std::string& sig) {
  return sig.size() <= kMaxSignatureLength && !sig.empty() && ParseOne(sig, 0, 0, 0) == sig.size();
}

// "sa{sv}i" gives "s", "a{sv}" and "i". Parsing stops at the first malformed type and returns the
// parts before it, so a caller that must tell the difference checks IsValid first.
std::vector<std::string> Split(const std::string& sig) {
  std::vector<std::string> parts;
  for (size_t pos = 0; pos < sig.size();) {
    size_t end = ParseOne(sig, pos, 0, 0);
    if (end == std::string::npos) break;
    parts.push_back(sig.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

}  // namespace signature

// sd-bus implements the name rules of D-Bus; its helpers are pure functions.
bool IsValidObjectPath(const std::string& path) {
  // The helper sees a C string and would judge only the part before an embedded NUL, so such a
  // path is refused first. Only a positive result means valid.
  return path.find('\0') == std::string::npos && sd_bus_object_path_is_valid(path.c_str()) > 0;
}

bool IsValidInterfaceName(const std::string& name) {
  return name.find('\0') == std::string::npos && sd_bus_interface_name_is_valid(name.c_str()) > 0;
}

// Written out because sd-bus also accepts a leading digit, which the D-Bus rules forbid.
bool IsValidMemberName(const std::string& name) {
  constexpr size_t kMaxNameLength = 255;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isWordChar = [&](char c) {
    return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  // The empty test must come before name[0] is examined as a first character.
  if (name.empty() || name.size() > kMaxNameLength || isDigit(name[0])) return false;
  for (char c : name) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

bool IsValidBusName(const std::string& name) {
  return name.find('\0') == std::string::npos && sd_bus_service_name_is_valid(name.c_str()) > 0;
}

}  // namespace hardenix::bus
