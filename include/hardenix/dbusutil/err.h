// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus errors answered by exported methods.
//
// Methods of exported objects return bus::Result; the framework answers a failed one with the
// bus error that ToError gives for its error value (handler.h). An error value chooses its own
// D-Bus error name by being made with bus::Err::Named (the framework's DBusError); every other
// error value, including a bus error that a call returned and that is handed on as
// bus::Err::FromBus, is answered as "com.velmor.DBus.Error.Unnamed". The body is the one
// message string, or empty for a named error made without a message.
#pragma once

#include "hardenix/bus/error.h"

#pragma GCC visibility push(default)

namespace dbusutil {

inline constexpr char kErrorUnnamed[] = "com.velmor.DBus.Error.Unnamed";

bus::Error ToError(const bus::Err& err);

}  // namespace dbusutil

#pragma GCC visibility pop
