// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/prop_decl.h"

#include <gtest/gtest.h>

#include <string>

#include "dbusutil/properties.h"

namespace hardenix::dbusutil {
namespace {

// String never fails: a value outside the enum comes back with its number, so 7 gives
// "invalid(7)". Zero is a valid Emit but not a valid Access.
TEST(KindStrings, NameEveryValue) {
  EXPECT_EQ(String(Access::kRead), "read");
  EXPECT_EQ(String(Access::kWrite), "write");
  EXPECT_EQ(String(Access::kReadWrite), "readwrite");
  EXPECT_EQ(String(static_cast<Access>(0)), "invalid(0)");
  EXPECT_EQ(String(static_cast<Access>(7)), "invalid(7)");
  EXPECT_EQ(String(Emit::kNever), "false");
  EXPECT_EQ(String(Emit::kValue), "true");
  EXPECT_EQ(String(Emit::kInvalidates), "invalidates");
  EXPECT_EQ(String(static_cast<Emit>(3)), "invalid(3)");
  // kReadWrite has to satisfy both predicates, while kRead and kWrite satisfy exactly one each.
  EXPECT_TRUE(readable(Access::kReadWrite) && writable(Access::kReadWrite));
  EXPECT_TRUE(readable(Access::kRead) && !writable(Access::kRead));
  EXPECT_TRUE(!readable(Access::kWrite) && writable(Access::kWrite));
}

}  // namespace
}  // namespace hardenix::dbusutil
