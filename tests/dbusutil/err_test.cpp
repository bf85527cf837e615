// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/err.h"

#include <gtest/gtest.h>

namespace dbusutil {
namespace {

TEST(ToError, Table) {
  using bus::Err;
  using bus::Variant;
  struct Case {
    const char* what;
    bus::Err err;
    bus::Error want;
  };
  const Case cases[] = {
      {"plain message",
       Err::Msg("Failed to getseuserbyname"),
       {kErrorUnnamed, {Variant::String("Failed to getseuserbyname")}}},
      {"trailing newline and full-width colon kept",
       Err::Msg("polkit authorization failed\n"),
       {kErrorUnnamed, {Variant::String("polkit authorization failed\n")}}},
      {"label：", Err::Msg("label：x"), {kErrorUnnamed, {Variant::String("label：x")}}},
      {"empty message", Err::Msg(""), {kErrorUnnamed, {Variant::String("")}}},
      {"named error keeps its name",
       Err::Named("org.example.Error.Busy", "busy"),
       {"org.example.Error.Busy", {Variant::String("busy")}}},
      {"named with an empty name is still an error",
       Err::Named("", "oops"),
       {kErrorUnnamed, {Variant::String("oops")}}},
      {"named without message has an empty body",
       Err::Named("org.example.Error.Busy"),
       {"org.example.Error.Busy", {}}},
      {"bus error with a message is not passed through",
       Err::FromBus(bus::Error::WithMessage("org.freedesktop.DBus.Error.NameHasNoOwner", "gone")),
       {kErrorUnnamed, {Variant::String("gone")}}},
      {"bus error without a string body gives its name as message",
       Err::FromBus(bus::Error{"org.freedesktop.DBus.Error.Failed", {Variant::Int32(3)}}),
       {kErrorUnnamed, {Variant::String("org.freedesktop.DBus.Error.Failed")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ToError(c.err), c.want) << c.what;
}

}  // namespace
}  // namespace dbusutil
