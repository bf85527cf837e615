/*
 * Checks the text form of the access and emit kinds, including numbers outside the enumerations,
 * and which access kinds count as readable or writable.
 */
#include "lib/dbusutil/prop_decl.h"

#include <gtest/gtest.h>

#include <string>

namespace dbusutil {
namespace {

TEST(KindStrings, NameEveryValue) {
  EXPECT_EQ(String(accessRead), "read");
  EXPECT_EQ(String(accessWrite), "write");
  EXPECT_EQ(String(accessReadWrite), "readwrite");
  // A number without a name stays visible in the text.
  EXPECT_EQ(String(static_cast<accessType>(0)), "invalid(0)");
  EXPECT_EQ(String(static_cast<accessType>(7)), "invalid(7)");
  EXPECT_EQ(String(emitFalse), "false");
  EXPECT_EQ(String(emitTrue), "true");
  EXPECT_EQ(String(emitInvalidates), "invalidates");
  EXPECT_EQ(String(static_cast<emitType>(3)), "invalid(3)");
  // Read-write must pass both tests, each single kind exactly one.
  EXPECT_TRUE(readable(accessReadWrite) && writable(accessReadWrite));
  EXPECT_TRUE(readable(accessRead) && !writable(accessRead));
  EXPECT_TRUE(!readable(accessWrite) && writable(accessWrite));
}

}  // namespace
}  // namespace dbusutil
