// SPDX-License-Identifier: LGPL-2.1-or-later
// A type of a program's own, mapped to D-Bus by one bus::Traits specialisation and nothing
// else: it travels as its degrees ("d"). Its Traits give only the Variant conversions, so it
// travels through a Variant. The framework's tests use it wherever such a type must work as
// any other: as a method argument and result, in a record, as a property value.
#pragma once

#include "hardenix/bus/traits.h"

namespace hardenix::support {

struct Celsius {
  double degrees = 0;
};

}  // namespace hardenix::support

template <>
struct hardenix::bus::Traits<hardenix::support::Celsius> {
  static constexpr FixedString<1> signature{"d"};
  static Variant ToVariant(const support::Celsius& c) { return Variant::Double(c.degrees); }
  static bool FromVariant(const Variant& v, support::Celsius& out) {
    const double* d = v.get<double>();
    if (d) out.degrees = *d;
    return d != nullptr;
  }
};
