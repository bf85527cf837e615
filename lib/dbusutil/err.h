// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus errors answered by exported methods.
//
// Methods of exported objects work with ordinary error values (bus::Err) and turn them into the
// bus error they answer with ToError. An error value chooses its own D-Bus error name by being
// made with bus::Err::Named (the framework's DBusError); every other error value, including a
// bus error that a call returned and that is handed on as bus::Err::FromBus, is answered as
// "com.velmor.DBus.Error.Unnamed". The body is always the one message string.
#pragma once

#include "hardenix/bus/error.h"

namespace dbusutil {

inline constexpr char kErrorUnnamed[] = "com.velmor.DBus.Error.Unnamed";

// No error gives no bus error (success).
bus::Error ToError(const bus::MaybeErr& err);
bus::Error ToError(const bus::Err& err);

}  // namespace dbusutil
