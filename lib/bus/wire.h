// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: moving values between Variant and sd-bus messages.
//
// Values are written and read generically, guided only by their signatures, so any D-Bus type
// (basic values, arrays, dictionaries, structures, variants, Unix fds, nested freely) travels
// without per-type code. Only the connection's I/O thread may call these functions, since they
// touch sd-bus messages. Functions return 0 or a negative errno value, as sd-bus does.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <vector>

#include "hardenix/bus/codec.h"
#include "hardenix/bus/message.h"
#include "hardenix/bus/variant.h"

namespace hardenix::bus::wire {

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
// An owned reference to an sd-bus message.
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// Appends each value to the body of `m`. Fails with -EINVAL on a value that does not match its
// own signature, an empty Variant, or a string holding a NUL byte; sd-bus adds its own checks
// (UTF-8, object path and signature syntax).
int Append(sd_bus_message* m, const std::vector<Variant>& values);
// Appends one value, as Append does.
int AppendValue(sd_bus_message* m, const Variant& v);
// Appends a "v" holding `inner`; -EINVAL for an empty Variant.
int AppendBoxed(sd_bus_message* m, const Variant& inner);

// Reads one complete value at the current position, within what is left of `budget`
// (kDecodeLimitExceeded past it; codec.h).
int ReadValue(sd_bus_message* m, Variant& out, DecodeBudget& budget);

// Reads the whole body of `m` from its start into Variants, within a budget of its own, and
// leaves `m` rewound.
int ReadBody(sd_bus_message* m, std::vector<Variant>& out);

// A snapshot of the header fields and the decoded body.
int Snapshot(sd_bus_message* m, Message& out);

}  // namespace hardenix::bus::wire
