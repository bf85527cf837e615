#include "lib/dbusutil/prop_decl.h"

#include <gtest/gtest.h>

#include <string>

namespace dbusutil {
namespace {

struct TagCase {
  std::string text;
  propTag want;
};

TEST(ParsePropTag, ReadsAccessAndEmit) {
  const TagCase cases[] = {
      {"", {accessRead, emitTrue}},
      {"access:rw,emit:false", {accessReadWrite, emitFalse}},
      {"emit:invalidates", {accessRead, emitInvalidates}},
      {"access:w,access:r", {accessRead, emitTrue}},
      {"access:read, emit:false", {accessRead, emitTrue}},
      {"access:write", {accessWrite, emitTrue}},
      {"access:readwrite,emit:true", {accessReadWrite, emitTrue}},
      {"access:r,,other:x,Access:w", {accessRead, emitTrue}},
      {"emit:false,access:w", {accessWrite, emitFalse}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsePropTag(c.text), c.want) << c.text;
  }
}

TEST(ParsePropTagDeathTest, InvalidValuesStopTheProcess) {
  EXPECT_DEATH(parsePropTag("access:read "), "invalid access \"read \"");
  EXPECT_DEATH(parsePropTag("access:"), "invalid access \"\"");
  EXPECT_DEATH(parsePropTag("access:RW"), "invalid access \"RW\"");
  EXPECT_DEATH(parsePropTag("emit:yes"), "invalid emit \"yes\"");
  EXPECT_DEATH(parsePropTag("access:r,emit:"), "invalid emit \"\"");
}

TEST(Quote, EscapesLikeAQuotedString) {
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("RW"), "\"RW\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quote("x\n\t"), "\"x\\n\\t\"");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(quote("\xc3\xa9t\xc3"), "\"\xc3\xa9t\\xc3\"");  // valid UTF-8 kept, stray byte escaped
}

TEST(KindStrings, NameEveryValue) {
  EXPECT_EQ(String(accessRead), "read");
  EXPECT_EQ(String(accessWrite), "write");
  EXPECT_EQ(String(accessReadWrite), "readwrite");
  EXPECT_EQ(String(static_cast<accessType>(0)), "invalid(0)");
  EXPECT_EQ(String(static_cast<accessType>(7)), "invalid(7)");
  EXPECT_EQ(String(emitFalse), "false");
  EXPECT_EQ(String(emitTrue), "true");
  EXPECT_EQ(String(emitInvalidates), "invalidates");
  EXPECT_EQ(String(static_cast<emitType>(3)), "invalid(3)");
  EXPECT_TRUE(readable(accessReadWrite) && writable(accessReadWrite));
  EXPECT_TRUE(readable(accessRead) && !writable(accessRead));
  EXPECT_TRUE(!readable(accessWrite) && writable(accessWrite));
}

}  // namespace
}  // namespace dbusutil
