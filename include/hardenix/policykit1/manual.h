// SPDX-License-Identifier: LGPL-2.1-or-later
// Hand-written helpers of the authority client: the subject of a check and how to fill it.
//
//   policykit1::Subject subject = policykit1::MakeSubject("system-bus-name");
//   subject.SetDetail("name", std::string(":1.42"));
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "hardenix/bus/traits.h"

#pragma GCC visibility push(default)

namespace hardenix::policykit1 {

// Who a check is about: a subject kind of the authority's interface and its details.
// D-Bus type (sa{sv}).
struct Subject {
  std::string kind;
  std::map<std::string, bus::Variant> details;

  // Details[key] := a Variant whose signature is that of T; an earlier value is replaced.
  template <class T>
  void SetDetail(const std::string& key, const T& value) {
    details[key] = bus::ToVariant(value);
  }

  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("Kind", &Subject::kind),
                           bus::Field("Details", &Subject::details));
  }
};

// A subject of `kind` with no details.
Subject MakeSubject(std::string kind);

}  // namespace hardenix::policykit1

#pragma GCC visibility pop
