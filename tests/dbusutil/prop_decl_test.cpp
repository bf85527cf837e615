// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/prop_decl.h"

#include <gtest/gtest.h>

#include <string>

#include "dbusutil/properties.h"

namespace dbusutil {
namespace {

TEST(KindStrings, NameEveryValue) {
  EXPECT_EQ(String(Access::Read), "read");
  EXPECT_EQ(String(Access::Write), "write");
  EXPECT_EQ(String(Access::ReadWrite), "readwrite");
  EXPECT_EQ(String(static_cast<Access>(0)), "invalid(0)");
  EXPECT_EQ(String(static_cast<Access>(7)), "invalid(7)");
  EXPECT_EQ(String(Emit::Never), "false");
  EXPECT_EQ(String(Emit::Value), "true");
  EXPECT_EQ(String(Emit::Invalidates), "invalidates");
  EXPECT_EQ(String(static_cast<Emit>(3)), "invalid(3)");
  EXPECT_TRUE(readable(Access::ReadWrite) && writable(Access::ReadWrite));
  EXPECT_TRUE(readable(Access::Read) && !writable(Access::Read));
  EXPECT_TRUE(!readable(Access::Write) && writable(Access::Write));
}

}  // namespace
}  // namespace dbusutil
