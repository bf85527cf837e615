// SPDX-License-Identifier: LGPL-2.1-or-later
// A D-Bus message as the code above the connection layer sees it: a plain snapshot of the
// header fields and the decoded body. It owns no sd-bus object, so any thread may hold it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

namespace hardenix::bus {

enum class MessageType { kMethodCall, kMethodReturn, kError, kSignal };

// Header flag bits.
inline constexpr uint8_t kFlagNoReplyExpected = 0x1;
inline constexpr uint8_t kFlagNoAutoStart = 0x2;
inline constexpr uint8_t kFlagAllowInteractiveAuthorization = 0x4;

struct Message {
  MessageType type = MessageType::kMethodCall;
  std::string sender;  // unique name of the sending connection
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;  // set for MessageType::kError
  std::string signature;  // the body's signature
  uint8_t flags = 0;
  uint64_t serial = 0;
  uint64_t replySerial = 0;
  std::vector<Variant> body;
};

// The caller's unique bus name, handed to a handler parameter of this type by the dispatcher.
// It is not a bus argument.
struct Sender {
  std::string name;
  bool operator==(const Sender&) const = default;
};

// Whether a handler may wait (block), handed to a handler parameter of this type by the
// dispatcher; it is not a bus argument. A method whose handler takes it is tried first on the
// connection's I/O thread with kNo: the handler answers at once, or returns std::nullopt when
// the call would have to wait (its file is not a plain file, a lock is held). The call then
// runs again, from the start, on a worker, with kYes (method.h).
enum class MayWait : bool { kNo, kYes };

}  // namespace hardenix::bus

#pragma GCC visibility pop
