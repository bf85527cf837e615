// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' regular expressions: whole matches, the first match, every match with its groups
// and positions, and replacing.
#include "tests/support/regex.h"

#include <gtest/gtest.h>

namespace hardenix::support {
namespace {

TEST(RegexTest, MatchesOnlyTheWholeText) {
  const Regex digits(R"(\d+)");
  EXPECT_TRUE(digits.Matches("2026"));
  EXPECT_FALSE(digits.Matches("2026 "));
  EXPECT_FALSE(digits.Matches(""));
  // \1 repeats what group 1 captured: after "b" it needs two more b's, so "bab" fails at its
  // second letter.
  EXPECT_TRUE(Regex(R"(([a-d])\1{2} x)").Matches("bbb x"));
  EXPECT_FALSE(Regex(R"(([a-d])\1{2} x)").Matches("bab x"));
}

TEST(RegexTest, SearchGivesTheFirstMatchWithItsGroups) {
  const Regex field(R"((\w+)=(\d*))");
  EXPECT_FALSE(field.Search("no fields here").has_value());
  const auto m = field.Search("at a=1 b=22");
  ASSERT_TRUE(m.has_value());
  // "at " takes three characters, so "a=1" starts at 3; b=22 is left out because Search stops at
  // the first match.
  EXPECT_EQ(m->position, 3u);
  EXPECT_EQ(m->length, 3u);
  EXPECT_EQ(m->groups, (std::vector<std::string>{"a=1", "a", "1"}));
}

TEST(RegexTest, FindAllGivesEveryMatchInOrderAndReplaceAllReplacesThem) {
  const Regex field(R"((\w+)=(\d*))");
  const std::vector<Regex::Match> all = field.FindAll("a=1 b= c=333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].position, 4u);
  // \d* may match nothing, so "b=" still counts, with an empty second group.
  EXPECT_EQ(all[1].groups, (std::vector<std::string>{"b=", "b", ""}));
  EXPECT_EQ(all[2].groups[2], "333");
  EXPECT_TRUE(Regex("x").FindAll("abc").empty());
  EXPECT_EQ(field.ReplaceAll("a=1 b= c=333", "$2:$1"), "1:a :b 333:c");
  // The lazy *? stops at the first "-->", so the b between the comments survives; [\s\S] also
  // matches the newline, which a dot would not.
  EXPECT_EQ(Regex(R"(<!--[\s\S]*?-->)").ReplaceAll("a<!-- 1\n -->b<!---->c", ""), "abc");
}

}  // namespace
}  // namespace hardenix::support
