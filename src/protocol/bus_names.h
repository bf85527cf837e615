// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the hardening daemon is found on the system bus: its well-known name, the path of its
// one object and the interface that object serves. The daemon claims and exports them, and
// hardenixctl, the tests and the benchmarks call them, all from here; with them the polkit
// action that a switch needs, which the daemon checks and hardenixctl asks about beforehand.
#pragma once

namespace hardenix::protocol {

inline constexpr char kBusName[] = "com.velmor.daemon.Hardenix";
inline constexpr char kObjectPath[] = "/com/velmor/daemon/Hardenix";
inline constexpr char kInterfaceName[] = "com.velmor.daemon.Hardenix";
inline constexpr char kSwitchAction[] = "com.velmor.daemon.Hardenix";

}  // namespace hardenix::protocol
