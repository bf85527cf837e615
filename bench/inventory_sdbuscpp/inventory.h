// SPDX-License-Identifier: LGPL-2.1-or-later
// The Inventory interface written with sdbus-c++ 1.2, shared by its service and its client:
// the bus name, path and interface name, and the item a client adds, (sid).
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <string>

namespace inventory {

inline constexpr char kName[] = "org.example.Inventory";  // bus name and interface name
inline constexpr char kPath[] = "/org/example/Inventory";

using Item = sdbus::Struct<std::string, int32_t, double>;  // name, quantity, price
using Attributes = std::map<std::string, sdbus::Variant>;

}  // namespace inventory
