// SPDX-License-Identifier: LGPL-2.1-or-later
// The Inventory interface, shared by its service and its client: the bus name, path and
// interface name, and the item a client adds, a struct that travels as (sid).
#pragma once

#include <hardenix/bus/traits.h>

#include <cstdint>
#include <map>
#include <string>

namespace inventory {

using namespace hardenix;  // the service and its client both speak hardenix's types

inline constexpr char kName[] = "org.example.Inventory";  // bus name and interface name
inline constexpr char kPath[] = "/org/example/Inventory";

struct Item {
  std::string name;
  int32_t quantity = 0;
  double price = 0;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("name", &Item::name), bus::Field("quantity", &Item::quantity),
                           bus::Field("price", &Item::price));
  }
};
using Attributes = std::map<std::string, bus::Variant>;

}  // namespace inventory
