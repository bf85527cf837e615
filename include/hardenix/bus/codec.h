// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading and writing message bodies value by value, for the typed layer (traits.h).
//
// A handler's arguments are read straight from the received call into its parameter types,
// and its results written straight into the reply, with no Variant in between: each Traits<T>
// says how its values are read and written through a MessageReader and a MessageWriter. Only
// values whose type is known at run time alone (a "v", a Variant parameter) go through the
// generic Variant code.
//
// Both keep the first failure (a negative errno value, as sd-bus gives it) and do nothing
// after it, so that a whole value can be read or written before one look at error(). Only the
// thread that holds the message may use them: the connection's I/O thread, or a worker sending
// its reply under the bus lock.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hardenix/bus/message.h"
#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

struct sd_bus_message;

namespace hardenix::bus {

// What decoding one received message may cost, whoever sent it: at most kMaxDecodedValues
// values (each basic value and each container counts one; an array of fixed-size numbers, read
// in one piece into one buffer, counts one whatever its length) and containers nested at most
// kMaxDecodedDepth deep. A body beyond either bound is not decoded further: a call is answered
// with org.freedesktop.DBus.Error.LimitsExceeded before its handler runs, a reply fails the
// call that awaited it, a signal is dropped. So no sender can make the receiver allocate much
// more than a small multiple of what the message itself takes. The counts are far above what
// any method of this project's interfaces takes.
inline constexpr size_t kMaxDecodedValues = 1 << 18;
inline constexpr int kMaxDecodedDepth = 64;
// The error (negative errno value) of a decoding that went past those bounds.
inline constexpr int kDecodeLimitExceeded = -E2BIG;

// The part of those bounds one decoding has left.
struct DecodeBudget {
  size_t values = kMaxDecodedValues;
  int depth = kMaxDecodedDepth;
  // Takes one value; false once none is left.
  bool Take() { return values > 0 && (--values, true); }
};

// Reads a received message: its body from the current position on, and its header.
class MessageReader {
 public:
  explicit MessageReader(sd_bus_message* m) : m_(m) {}

  void Get(bool& out);
  void Get(uint8_t& out) { Basic('y', &out); }
  void Get(int16_t& out) { Basic('n', &out); }
  void Get(uint16_t& out) { Basic('q', &out); }
  void Get(int32_t& out) { Basic('i', &out); }
  void Get(uint32_t& out) { Basic('u', &out); }
  void Get(int64_t& out) { Basic('x', &out); }
  void Get(uint64_t& out) { Basic('t', &out); }
  void Get(double& out) { Basic('d', &out); }
  void Get(std::string& out) { GetText('s', out); }
  // The text of a string, object path or signature ('s', 'o', 'g').
  void GetText(char type, std::string& out);
  // A duplicate of the descriptor: the message keeps its own.
  void Get(UnixFd& out);
  // One complete value of any type.
  void GetVariant(Variant& out);
  // An array of fixed-size numbers, read in one piece.
  template <PackedElement T>
  void GetArray(std::vector<T>& out) {
    const void* data = nullptr;
    size_t size = 0;
    Array(kPackedCode<T>, &data, &size);
    if (error_ < 0) return;
    const T* first = static_cast<const T*>(data);
    out.assign(first, first + size / sizeof(T));
  }

  // Enters a container ('a', 'r', 'e', 'v') with the given contents; false after a failure.
  bool Enter(char type, const char* contents);
  void Exit();
  // True at the end of the current container, and after a failure.
  bool AtEnd();

  // The caller's unique name.
  std::string Sender() const;
  // The signature of the whole body.
  std::string_view Signature() const;
  // The header fields and the whole body as Variants; the body is read from its start and the
  // reading position is left at the start of the body.
  void Snapshot(Message& out);

  // The first failure: a negative errno value, kDecodeLimitExceeded past the bounds above.
  int error() const { return error_; }

 private:
  void Basic(char type, void* out);
  void Array(char type, const void** data, size_t* size);
  bool Take();
  sd_bus_message* m_;
  int error_ = 0;
  DecodeBudget budget_;
};

// Appends to the body of a message being built.
class MessageWriter {
 public:
  explicit MessageWriter(sd_bus_message* m) : m_(m) {}

  void Put(bool v);
  void Put(uint8_t v) { Basic('y', &v); }
  void Put(int16_t v) { Basic('n', &v); }
  void Put(uint16_t v) { Basic('q', &v); }
  void Put(int32_t v) { Basic('i', &v); }
  void Put(uint32_t v) { Basic('u', &v); }
  void Put(int64_t v) { Basic('x', &v); }
  void Put(uint64_t v) { Basic('t', &v); }
  void Put(double v) { Basic('d', &v); }
  void Put(const std::string& v) { PutText('s', v); }
  // A string, object path or signature; -EINVAL for text holding a NUL byte.
  void PutText(char type, const std::string& v);
  // -EINVAL for an empty descriptor; the message takes a duplicate.
  void Put(const UnixFd& v);
  // One value of any type, under its own signature (wire.h says what fails).
  void PutVariant(const Variant& v);
  // A "v" holding `inner`; -EINVAL for an empty Variant.
  void PutBoxed(const Variant& inner);
  // An array of fixed-size numbers, written in one piece.
  template <PackedElement T>
  void PutArray(const std::vector<T>& elements) {
    Array(kPackedCode<T>, elements.data(), elements.size() * sizeof(T));
  }

  // Opens a container ('a', 'r', 'e') with the given contents, and closes the innermost one.
  void Open(char type, const char* contents);
  void Close();

  int error() const { return error_; }

 private:
  void Basic(char type, const void* v);
  void Array(char type, const void* data, size_t size);
  sd_bus_message* m_;
  int error_ = 0;
};

}  // namespace hardenix::bus

#pragma GCC visibility pop
