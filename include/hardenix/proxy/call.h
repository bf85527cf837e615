// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls started through a proxy, and storing received values into typed destinations.
//
// A PendingCall is the record of one method call: the completion queue it is pushed into
// exactly once when the call has finished, and then its error or its reply body, which are
// final from that moment on. The message flags are the header flags byte (0x1 no reply
// expected, 0x2 no auto start, 0x4 interactive authorization allowed), passed to the bus
// unchanged.
//
// CallResult<T...> is what a call waited for in one statement gives: for no results only its
// error, for one result the value, for several a tuple, each with the error as the other case.
// Such a call (TypedCall) is made without a record or a queue: its caller waits on the
// connection while the reply is read straight into the result types.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "hardenix/bus/clock.h"
#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/traits.h"

#pragma GCC visibility push(default)

namespace hardenix::proxy {

using Flags = uint8_t;

// How a call goes out: its header flags and how long to wait for its reply (zero: no limit). A
// call whose time runs out ends with org.freedesktop.DBus.Error.NoReply.
struct CallOptions {
  Flags flags = 0;
  std::chrono::microseconds timeout{0};
  // The arguments hold a secret: the message is erased when the connection frees it.
  bool sensitive = false;
};

struct Call;
using PendingCall = std::shared_ptr<Call>;
using CallQueue = bus::Queue<PendingCall>;

struct Call {
  std::string method;  // "interface.Member"
  std::shared_ptr<CallQueue> done;
  bus::Result<void> outcome;  // the call's error, once it failed
  std::vector<bus::Variant> body;
};

// A queue for one call, as the blocking forms use.
std::shared_ptr<CallQueue> MakeCallQueue(size_t capacity = 1);

// Stores one received value into `dest` if its type fits exactly; `dest` is untouched
// otherwise.
template <class T>
bus::Result<void> StoreValue(const bus::Variant& value, T& dest) {
  if (bus::FromVariant(value, dest)) return {};
  return bus::Error::Failed("cannot store a value of type \"" + value.signature() + "\" into \"" +
                            bus::SignatureOf<T>() + "\"");
}

// Stores a list of received values, one per destination, in order.
template <class... T>
bus::Result<void> Store(const std::vector<bus::Variant>& values, T&... dests) {
  if (values.size() != sizeof...(T)) {
    return bus::Error::Failed("got " + std::to_string(values.size()) + " values, want " +
                              std::to_string(sizeof...(T)));
  }
  bus::Result<void> stored;
  size_t i = 0;
  ((stored = stored ? StoreValue(values[i], dests) : stored, ++i), ...);
  return stored;
}

// One call argument as the Variant sent; a string literal travels as a string ("s").
template <class T>
bus::Variant ArgumentValue(const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                std::is_same_v<std::decay_t<T>, char*>) {
    return bus::Variant::String(arg);
  } else {
    return bus::ToVariant(arg);
  }
}

// One argument written into a call; a string literal travels as a string ("s"), as with
// ArgumentValue.
template <class T>
void PutArgument(bus::MessageWriter& out, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, const char*> ||
                std::is_same_v<std::decay_t<T>, char*>) {
    out.Put(std::string(arg));
  } else {
    bus::Encode(out, arg);
  }
}

template <class... T>
struct CallResultOf {
  using type = bus::Result<std::tuple<T...>>;
};
template <class T>
struct CallResultOf<T> {
  using type = bus::Result<T>;
};
template <>
struct CallResultOf<> {
  using type = bus::Result<void>;
};
template <class... T>
using CallResult = typename CallResultOf<T...>::type;

// A completed call as CallResult<T...>: its error, or its reply body stored into T... (an error
// when the body holds values of other types, or another number of them).
template <class... T>
CallResult<T...> ResultsOf(const Call& call) {
  if (!call.outcome) return call.outcome.error();
  if constexpr (sizeof...(T) == 0) {
    return Store(call.body);
  } else {
    std::tuple<T...> values;
    bus::Result<void> stored =
        std::apply([&call](T&... dests) { return Store(call.body, dests...); }, values);
    if (!stored) return std::move(stored).error();
    if constexpr (sizeof...(T) == 1) {
      return std::get<0>(std::move(values));
    } else {
      return values;
    }
  }
}

// A call waited for in one statement (ObjectProxy::CallMethod): the arguments are written
// straight into the message and the reply read straight into Results... through their Traits,
// with no Variant in between. A reply that cannot be read so (a body of another signature, or
// a result type that reads only through a Variant) is stored value by value as ResultsOf does,
// so both ways give the same values and the same errors.
template <class ArgTuple, class... Results>
class TypedCall;
template <class... Args, class... Results>
class TypedCall<std::tuple<Args...>, Results...> final : public bus::CallBody {
 public:
  explicit TypedCall(const Args&... args) : args_(args...) {}

  void Write(bus::MessageWriter& out) const override {
    std::apply([&](const Args&... args) { (PutArgument(out, args), ...); }, args_);
  }
  bool Read(bus::MessageReader& in) override {
    if constexpr ((bus::kReadsDirectly<Results> && ...)) {
      if (in.Signature() != kSignature.view()) return false;
      std::apply([&](Results&... values) { (bus::Decode(in, values), ...); }, values_);
      return in.error() == 0;
    } else {
      return false;
    }
  }
  void Take(bus::Message reply) override {
    stored_ = std::apply([&](Results&... values) { return Store(reply.body, values...); }, values_);
  }

  // The values read, or why they could not be.
  CallResult<Results...> Values() && {
    if (!stored_) return std::move(stored_).error();
    if constexpr (sizeof...(Results) == 0) {
      return {};
    } else if constexpr (sizeof...(Results) == 1) {
      return std::get<0>(std::move(values_));
    } else {
      return std::move(values_);
    }
  }

 private:
  static constexpr auto kSignature = (bus::FixedString("") + ... + bus::Traits<Results>::signature);
  std::tuple<const Args&...> args_;
  std::tuple<Results...> values_;
  bus::Result<void> stored_;
};

}  // namespace hardenix::proxy

#pragma GCC visibility pop
