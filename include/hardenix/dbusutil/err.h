// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus errors answered by exported methods.
//
// Methods of exported objects return bus::Result; the framework answers a failed one with the
// bus error that ToError gives for its Error (handler.h). An Error chooses its own D-Bus error
// name by being made with bus::Error::Named; every other one, a plain failure
// (bus::Error::Failed) as well as a bus error that a call returned and that is handed on
// (bus::Error::Received), is answered as "com.velmor.DBus.Error.Unnamed" with its text. The
// body is the one text string, or empty for a named error made without a text.
#pragma once

#include "hardenix/bus/error.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

inline constexpr char kErrorUnnamed[] = "com.velmor.DBus.Error.Unnamed";

bus::Error ToError(const bus::Error& error);

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
