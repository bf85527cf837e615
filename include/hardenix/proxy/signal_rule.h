// SPDX-License-Identifier: LGPL-2.1-or-later
// What selects a signal for a handler of a SignalLoop, and the handlers' ids and type: the part of
// the loop's vocabulary that a proxy's declarations name, apart from the loop itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hardenix/bus/message.h"

#pragma GCC visibility push(default)

namespace hardenix::proxy {

// Issued by SignalLoop::AddHandler from 1 up, never reused. 0 and negative values are never
// issued; proxies give them meanings of their own.
using SignalHandlerId = int64_t;

// Selects signals by exact, byte-for-byte comparison; an empty field matches anything. Sender
// is compared with the sending connection's unique name, so a well-known name never matches.
struct SignalRule {
  std::string sender;
  std::string path;
  std::string name;  // "interface.Member"

  bool Matches(const bus::Message& signal) const;
};

using SignalHandlerFunc = std::function<void(const bus::Message& signal)>;

struct SignalHandler {
  std::optional<SignalRule> rule;  // none: every signal
  SignalHandlerFunc cb;            // none: never called
};

}  // namespace hardenix::proxy

#pragma GCC visibility pop
