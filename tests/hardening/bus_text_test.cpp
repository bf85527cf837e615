// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of BusSafeText: valid text unchanged, each maximal invalid subpart one U+FFFD.
#include "hardening/bus_text.h"

#include <gtest/gtest.h>

namespace {

// Runs BusSafeText over a table of byte strings and compares each result exactly, with R standing
// for one replaced part.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The number of R matters. E2 82 is a valid start that lacks its last byte, so it gives one R; E0
// can never be followed by 80, so E0 80 AF gives three. NUL and noncharacters are well-formed
// UTF-8, yet each is replaced as a whole by one R.
TEST(BusSafeTextTest, RepairsExactlyWhatDBusRefuses) {
  // Some literals are split because a hex escape would take in a following "b" as another digit.
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", "error output: -1\n", "error output: -1\n"},
      {"empty", "", ""},
      {"two to four byte forms", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBC\x9A",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBC\x9A"},
      {"highest code point", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" + R + R + "b"},
      {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF", R + R + R + R},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated sequence is one subpart",
       "\xE2\x82"
       "x",
       R + "x"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"NUL byte", std::string("a\0b", 3), "a" + R + "b"},
      {"noncharacter U+FFFE", "\xEF\xBF\xBE", R},
      {"noncharacter U+FDD0", "\xEF\xB7\x90", R},
      {"noncharacter U+10FFFF", "\xF4\x8F\xBF\xBF", R},
      {"latin-1 script output", "Fehler: \xE4nderung\n", "Fehler: " + R + "nderung\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hardening::BusSafeText(c.in), c.want) << c.name;
}

}  // namespace
