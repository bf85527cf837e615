// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lib/strv/strv.h"

#include <gtest/gtest.h>

namespace {

// Runs one table of list, string and expected answer through strv::Contains, covering empty input,
// first and last positions, and near misses.
TEST(StrvContains, Table) {
  struct Case {
    std::vector<std::string> list;
    std::string s;
    bool want;
  };
  const Case cases[] = {
      {{}, "", false},
      {{}, "a", false},
      {{""}, "", true},
      {{"a", "b", "c"}, "c", true},
      {{"a", "b", "c"}, "a", true},
      {{"a", "b", "c"}, "d", false},
      {{"ab"}, "a", false},  // whole elements only, no prefix match
      {{"a"}, "ab", false},
      {{"A"}, "a", false},  // case matters
  };
  for (const auto& c : cases) {
    // A non-fatal check, so the rows after a mismatch still run.
    EXPECT_EQ(strv::Contains(c.list, c.s), c.want) << "looking for \"" << c.s << "\"";
  }
}

}  // namespace
