// SPDX-License-Identifier: LGPL-2.1-or-later
// The start-up and loop of the benchmarks' bare sd-bus servers: one thread, one object, one
// bus name, no framework.
#pragma once

#include <systemd/sd-bus.h>

namespace hardenix::bench {

// Connects to the system bus (or the one DBUS_SYSTEM_BUS_ADDRESS names), exports `vtable` on
// `path` as `interfaceName`, claims `busName`, prints "dbus success" and serves until a step
// fails. The failure is printed as "<program>: <step>: <reason>" and answered with status 2.
int ServeOnSdBus(const char* program, const char* busName, const char* path,
                 const char* interfaceName, const sd_bus_vtable* vtable);

}  // namespace hardenix::bench
