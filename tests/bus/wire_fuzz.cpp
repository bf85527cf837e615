// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes the signature grammar and the generic message codec.
//
// The input first spells a signature from the D-Bus type alphabet. Whatever it is, Split must
// cut a valid signature into single complete types that join back to it. For a valid
// signature the rest of the input fills in values of those types, which are appended to a
// real sd-bus message and read back: the values must come back unchanged.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bus/wire.h"

using namespace hardenix;

namespace {

using bus::Variant;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Number() {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | Byte();
    return n;
  }
  // A short name-safe word (letters only), never empty.
  std::string Word() {
    std::string w(1 + Byte() % 6, 'a');
    for (char& c : w) c = char('a' + Byte() % 26);
    return w;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Variant Make(const std::string& type, Input& in, int depth);

std::vector<Variant> MakeAll(const std::string& sig, Input& in, int depth) {
  std::vector<Variant> values;
  for (const auto& type : bus::signature::Split(sig)) values.push_back(Make(type, in, depth));
  return values;
}

Variant MakeBasic(char code, Input& in) {
  uint64_t n = in.Number();
  switch (code) {
    case 'y':
      return Variant::Byte(uint8_t(n));
    case 'b':
      return Variant::Bool(n & 1);
    case 'n':
      return Variant::Int16(int16_t(n));
    case 'q':
      return Variant::Uint16(uint16_t(n));
    case 'i':
      return Variant::Int32(int32_t(n));
    case 'u':
      return Variant::Uint32(uint32_t(n));
    case 'x':
      return Variant::Int64(int64_t(n));
    case 't':
      return Variant::Uint64(n);
    case 'd':
      return Variant::Double(double(int64_t(n)) / 7.0);
    case 's':
      return Variant::String(in.Word() + " \xc3\xa9");
    case 'o':
      return Variant::Path(n & 1 ? "/" : "/" + in.Word() + "/" + in.Word());
    default:
      return Variant::Sig(n & 1 ? "" : "a{sv}(i)");  // 'g'
  }
}

Variant Make(const std::string& type, Input& in, int depth) {
  static const char* const kBoxable[] = {"i", "s", "as", "(yv)", "a{sv}", "v"};
  if (type == "v") {
    std::string inner = depth < 4 ? kBoxable[in.Byte() % 6] : "u";
    return Variant::Boxed(Make(inner, in, depth + 1));
  }
  if (type[0] == '(') return Variant::Struct(MakeAll(type.substr(1, type.size() - 2), in, depth));
  if (type[0] != 'a') return MakeBasic(type[0], in);
  int count = in.Byte() % 3;
  std::vector<Variant> items;
  if (type[1] == '{') {
    std::string key = type.substr(2, 1), value = type.substr(3, type.size() - 4);
    for (int i = 0; i < count; ++i) {
      items.push_back(Make(key, in, depth));
      items.push_back(Make(value, in, depth));
    }
    return Variant::Dict(key, value, std::move(items));
  }
  for (int i = 0; i < count; ++i) items.push_back(Make(type.substr(1), in, depth));
  return Variant::Array(type.substr(1), std::move(items));
}

// A bus object that can build messages: sd-bus refuses to before it is started.
sd_bus* MessageFactory() {
  static sd_bus* bus = [] {
    int fds[2];
    sd_bus* b = nullptr;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_bus_new(&b) < 0 ||
        sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
      abort();
    }
    return b;
  }();
  return bus;
}

void CheckSplit(const std::string& sig) {
  std::string joined;
  for (const auto& part : bus::signature::Split(sig)) {
    if (!bus::signature::IsSingleComplete(part)) abort();
    joined += part;
  }
  if (joined != sig) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kAlphabet[] = "ybnqiuxtdsogva(){}";
  Input in(data, size);
  std::string sig(in.Byte() % 24, ' ');
  for (char& c : sig) c = kAlphabet[in.Byte() % (sizeof kAlphabet - 1)];
  if (!bus::signature::IsValid(sig)) return 0;
  CheckSplit(sig);

  std::vector<Variant> values = MakeAll(sig, in, 0);
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_signal(MessageFactory(), &raw, "/f", "f.F", "F") < 0) abort();
  bus::wire::MessagePtr m(raw);
  if (bus::wire::Append(raw, values) < 0) abort();
  if (sd_bus_message_seal(raw, 1, 0) < 0) abort();
  std::vector<Variant> back;
  if (bus::wire::ReadBody(raw, back) < 0 || back != values) abort();
  return 0;
}
