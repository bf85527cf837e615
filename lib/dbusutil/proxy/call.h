// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls started through a proxy, and storing received values into typed destinations.
//
// A PendingCall is the record of one method call: the completion queue it is pushed into
// exactly once when the call has finished, and then its error or its reply body, which are
// final from that moment on. The message flags are the header flags byte (0x1 no reply
// expected, 0x2 no auto start), passed to the bus unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardenix/bus/error.h"
#include "hardenix/bus/queue.h"
#include "hardenix/bus/traits.h"

namespace proxy {

using Flags = uint8_t;

struct Call;
using PendingCall = std::shared_ptr<Call>;
using CallQueue = bus::Queue<PendingCall>;

struct Call {
  std::string method;  // "interface.Member"
  std::shared_ptr<CallQueue> done;
  bus::MaybeErr err;
  std::vector<bus::Variant> body;
};

// A queue for one call, as the blocking forms use.
inline std::shared_ptr<CallQueue> NewCallQueue(size_t capacity = 1) {
  return std::make_shared<CallQueue>(capacity);
}

// Stores one received value into `dest` if its type fits exactly; `dest` is untouched
// otherwise.
template <class T>
bus::MaybeErr StoreValue(const bus::Variant& value, T& dest) {
  if (bus::FromVariant(value, dest)) return std::nullopt;
  return bus::Err::Msg("cannot store a value of type \"" + value.signature() + "\" into \"" +
                       bus::SignatureOf<T>() + "\"");
}

// Stores a list of received values, one per destination, in order.
template <class... T>
bus::MaybeErr Store(const std::vector<bus::Variant>& values, T&... dests) {
  if (values.size() != sizeof...(T)) {
    return bus::Err::Msg("got " + std::to_string(values.size()) + " values, want " +
                         std::to_string(sizeof...(T)));
  }
  bus::MaybeErr err;
  size_t i = 0;
  ((err = err ? err : StoreValue(values[i], dests), ++i), ...);
  return err;
}

}  // namespace proxy
