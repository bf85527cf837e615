// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/err.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hardenix::dbusutil {
namespace {

// Feeds ToError a table of errors and compares the name and body of each result. A non-empty name
// given through Error::Named is kept, while plain messages, empty names and errors received from
// the bus go out as kErrorUnnamed. The message travels unchanged as a single string.
TEST(ToError, Table) {
  using bus::Error;
  using bus::Variant;
  // The error reply ToError answers with.
  struct Reply {
    std::string name;
    // No message and an empty message differ: the first gives an empty body, the second a body
    // holding one empty string.
    std::vector<Variant> body;
  };
  struct Case {
    const char* what;
    bus::Error err;
    Reply want;
  };
  // For received errors the message is the string in the body, as with "gone"; a body of Int32(3)
  // has none, so the error's name takes its place.
  const Case cases[] = {
      {"plain message",
       Error::Failed("Failed to getseuserbyname"),
       {kErrorUnnamed, {Variant::String("Failed to getseuserbyname")}}},
      {"trailing newline and full-width colon kept",
       Error::Failed("polkit authorization failed\n"),
       {kErrorUnnamed, {Variant::String("polkit authorization failed\n")}}},
      {"label：", Error::Failed("label：x"), {kErrorUnnamed, {Variant::String("label：x")}}},
      {"empty message", Error::Failed(""), {kErrorUnnamed, {Variant::String("")}}},
      {"named error keeps its name",
       Error::Named("org.example.Error.Busy", "busy"),
       {"org.example.Error.Busy", {Variant::String("busy")}}},
      {"named Failed on purpose stays Failed",
       Error::Named("org.freedesktop.DBus.Error.Failed", "busy"),
       {"org.freedesktop.DBus.Error.Failed", {Variant::String("busy")}}},
      {"named with an empty name is still an error",
       Error::Named("", "oops"),
       {kErrorUnnamed, {Variant::String("oops")}}},
      {"named without message has an empty body",
       Error::Named("org.example.Error.Busy"),
       {"org.example.Error.Busy", {}}},
      {"bus error with a message is not passed through",
       Error::Received("org.freedesktop.DBus.Error.NameHasNoOwner", {Variant::String("gone")}),
       {kErrorUnnamed, {Variant::String("gone")}}},
      {"bus error without a string body gives its name as message",
       Error::Received("org.freedesktop.DBus.Error.Failed", {Variant::Int32(3)}),
       {kErrorUnnamed, {Variant::String("org.freedesktop.DBus.Error.Failed")}}},
  };
  for (const auto& c : cases) {
    const bus::Error got = ToError(c.err);
    EXPECT_EQ(got.name(), c.want.name) << c.what;
    // Comparing Variants checks the type of each value as well as its content.
    EXPECT_EQ(got.body(), c.want.body) << c.what;
  }
}

}  // namespace
}  // namespace hardenix::dbusutil
