// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the label file: the reading and rewriting rules, generated round trips, modes,
// failures, and SIGKILL during repeated rewrites.
#include "hardening/label_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "tests/hardening/test_util.h"

namespace {

using hardening::LabelTable;
using hardening::testing::FileMode;
using hardening::testing::ReadFile;
using hardening::testing::TempDir;
using hardening::testing::WriteFile;

// A row line is cut at its first ":", the rest at its first ",", and each field at its first "=".
// So "1:1=x,2=y,3=z" becomes the fields "1=x" and "2=y,3=z", and then the values "x" and "y,3=z".
// Keys are dropped, so a row's place in the table comes from the order of the data lines alone.
TEST(ParseLabelsTest, ReadsValuesByTheFirstSeparatorsOnly) {
  struct Case {
    std::string name;
    std::string text;
    // Quotes in the file are part of the value and stay in the table. A line "1:," still yields a
    // row of two empty values, while empty text yields no row.
    LabelTable want;
  } cases[] = {
      {"comments and empty lines carry no data",
       "# devices\n\n1:1=\"a\",2=\"b\"\n2:1=null,2=\"c\"\n",
       {{"\"a\"", "\"b\""}, {"null", "\"c\""}}},
      {"later = belong to the value", "1:1=a=b", {{"a=b"}}},
      {"second field runs to the end", "1:1=x,2=y,3=z", {{"x", "y,3=z"}}},
      {"later : belong to the fields", "1:a:b,2=c:d", {{"a:b", "c:d"}}},
      {"line without : is all fields", "no colon", {{"no colon"}}},
      {"field without = is all value", "1:plain,2=b", {{"plain", "b"}}},
      {"carriage return stays in the last value", "1:1=x,2=y\r\n", {{"x", "y\r"}}},
      {"keys are ignored", "7:9=x,0=y\n01:1=z", {{"x", "y"}, {"z"}}},
      {"only a leading # comments", " #x:1=y", {{"y"}}},
      {"empty text", "", {}},
      {"only newlines", "\n\n", {}},
      {"empty fields", "1:,", {{"", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(hardening::ParseLabels(c.text), c.want) << c.name;
}

// Unlike parsing, rendering goes by the keys, which count from 1: in "1:2=a,1=b" with the row
// {"X", "Y"}, key 2 takes "Y" and key 1 takes "X". A key must be the exact decimal text, so "01"
// or "+1" leaves its line as it was.
TEST(RenderLabelsTest, RewritesAddressedFieldsAndNothingElse) {
  struct Case {
    std::string name;
    std::string text;
    // Values are put in quotes on writing, the word null included. One that already holds a quote
    // goes in as it is, which keeps a second rendering from adding more quotes.
    LabelTable table;
    std::string want;
  } cases[] = {
      {"row 2 gets quoted values, the rest stays",
       "# c\n1:1=\"a\",2=\"b\"\n2:1=x,2=y\n",
       {{"\"a\"", "\"b\""}, {"system_u:object_r:removable_t:s0", "null"}},
       "# c\n1:1=\"a\",2=\"b\"\n2:1=\"system_u:object_r:removable_t:s0\",2=\"null\"\n"},
      {"keys that are not plain decimal never match",
       "01:1=x\n 1:1=y\n+1:1=z",
       {{"A"}, {"B"}, {"C"}},
       "01:1=x\n 1:1=y\n+1:1=z"},
      {"line without : stays", "1:1=a\nnocolon", {{"A"}, {"B"}}, "1:1=\"A\"\nnocolon"},
      {"field without = stays", "1:1,2=b", {{"A", "B"}}, "1:1,2=\"B\""},
      {"no final newline stays so", "\n1:1=a", {{"a"}}, "\n1:1=\"a\""},
      {"value holding a quote is used unchanged", "1:1=a", {{"x\"y"}}, "1:1=x\"y"},
      {"carriage return is part of the value",
       "1:1=a,2=b\r\n",
       {{"a", "b\r"}},
       "1:1=\"a\",2=\"b\r\"\n"},
      {"field key picks the value, not the position",
       "1:2=a,1=b",
       {{"X", "Y"}},
       "1:2=\"Y\",1=\"X\""},
      {"field beyond the row's values stays", "1:1=a,2=b", {{"X"}}, "1:1=\"X\",2=b"},
      {"rest of a three-field line is one value",
       "1:1=x,2=y,3=z",
       {{"X", "Y"}},
       "1:1=\"X\",2=\"Y\""},
      {"table rows beyond the file are ignored", "1:1=a", {{"A"}, {"B"}}, "1:1=\"A\""},
      {"comments are never rewritten", "#1:1=a\n1:1=b", {{"X"}}, "#1:1=a\n1:1=\"X\""},
      {"empty table changes nothing", "1:1=a\n", {}, "1:1=a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hardening::RenderLabels(c.text, c.table), c.want) << c.name;
  }
}

// A label file text for `table` with keys, comments and empty lines between the rows.
std::string FileFor(const LabelTable& table) {
  std::string text = "# generated\n";
  for (size_t k = 0; k < table.size(); ++k) {
    // Each row needs at least one value here. Since the key comes first, a value starting with "#"
    // can't turn its line into a comment.
    text += std::to_string(k + 1) + ":1=" + table[k][0];
    if (table[k].size() > 1) text += ",2=" + table[k][1];
    // Rows 2, 5 and so on are followed by an empty line and a comment, so row numbers and physical
    // line numbers drift apart.
    text += k % 3 == 1 ? "\n\n# between\n" : "\n";
  }
  return text;
}

// A random value that fits its field: no newline, and no "," in a first field.
std::string RandomValue(std::mt19937& rng, bool firstField) {
  // The comma has to stay last: the range below leaves it out for a first field by stopping one
  // index earlier, at 11 instead of 12. The quote character is there to reach the values that are
  // written unquoted.
  static const std::string kAlphabet = "az09_:=#\" \r.,";
  std::uniform_int_distribution<size_t> length(0, 12);
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - (firstField ? 2 : 1));
  std::string value;
  for (size_t n = length(rng); n > 0; --n) value += kAlphabet[pick(rng)];
  return value;
}

// With a null `shape` the table gets 0 to 6 rows of one or two values; otherwise it copies the row
// and value counts of `shape` and draws only new values.
LabelTable RandomTable(std::mt19937& rng, const LabelTable* shape) {
  LabelTable table(shape ? shape->size() : std::uniform_int_distribution<size_t>(0, 6)(rng));
  for (size_t k = 0; k < table.size(); ++k) {
    const size_t values = shape ? (*shape)[k].size() : 1 + rng() % 2;
    for (size_t l = 0; l < values; ++l) table[k].push_back(RandomValue(rng, l == 0));
  }
  return table;
}

TEST(LabelFileTest, GeneratedTablesReadBackAsWrittenQuoted) {
  TempDir dir(hardening::testing::FastBase());
  std::mt19937 rng(20261215);
  for (int round = 0; round < 300; ++round) {
    const LabelTable original = RandomTable(rng, nullptr);
    // The same shape is needed because a rewrite ignores surplus table rows and leaves fields
    // without a new value alone; with other counts the table read back would not equal the one
    // written.
    const LabelTable written = RandomTable(rng, &original);
    const std::string text = FileFor(original);
    WriteFile(dir / "Labels", text);

    bus::Result<LabelTable> read = *hardening::ReadLabelTable(dir / "Labels", bus::MayWait::kYes);
    ASSERT_TRUE(read.ok());
    // The generated file holds the values raw, so this first read must match without any quoting;
    // only the read after the rewrite is compared with quoted values.
    ASSERT_EQ(*read, original) << text;
    ASSERT_TRUE(hardening::RewriteLabelFile(dir / "Labels", written).has_value());
    read = *hardening::ReadLabelTable(dir / "Labels", bus::MayWait::kYes);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(*read, hardening::testing::QuoteAll(written)) << text << "---\n"
                                                            << ReadFile(dir / "Labels");
  }
}

TEST(LabelFileTest, ModifyKeepsPermissionBitsAndLeavesNoTemporaryFile) {
  TempDir dir;
  // Mode 0664 is the telling case: a replacement created under this umask, without restoring the
  // old bits, would end up as 0644.
  const mode_t old = ::umask(022);
  for (mode_t mode : {0644, 0600, 0640, 0664}) {
    WriteFile(dir / "Labels", "1:1=a,2=b\n", mode);
    // Checks inside the loop are EXPECT, not ASSERT, so a failure can't return from the test
    // before the umask is put back.
    EXPECT_TRUE(hardening::RewriteLabelFile(dir / "Labels", {{"x", "y"}}).has_value());
    EXPECT_EQ(FileMode(dir / "Labels"), static_cast<int>(mode));
    EXPECT_EQ(ReadFile(dir / "Labels"), "1:1=\"x\",2=\"y\"\n");
  }
  ::umask(old);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"Labels"});
}

TEST(LabelFileTest, FailuresReportTheErrorAndKeepTheFile) {
  TempDir dir;
  bus::Result<LabelTable> read = *hardening::ReadLabelTable(dir / "Labels", bus::MayWait::kYes);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "open " + (dir / "Labels") + ": No such file or directory");

  // The folder is still empty at this point, which lets the check below show that the failed
  // rewrite created nothing.
  const bus::Result<void> missing = hardening::RewriteLabelFile(dir / "Labels", {{"x"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "stat " + (dir / "Labels") + ": No such file or directory");
  EXPECT_TRUE(dir.Entries().empty()) << "RewriteLabelFile never creates the file";

  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  // A folder exists and can be opened for reading, so the error arises only at the read step,
  // unlike the missing file, which fails at stat.
  const bus::Result<void> folder = hardening::RewriteLabelFile(dir / "folder", {{"x"}});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + (dir / "folder") + ": Is a directory");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
}

// A process killed at any moment of repeated rewrites leaves one of the two whole versions.
TEST(LabelFileTest, SigkillDuringRewritesNeverLosesTheFile) {
  TempDir dir;
  const LabelTable first = {{"system_u:object_r:a_t:s0", "null"}, {"null", "u:r:b_t:s0"}};
  const LabelTable second = {{"null", "system_u:object_r:c_t:s0"}, {"u:r:d_t:s0", "null"}};
  // The long comment line makes each version over 20000 bytes, so that a partly written file is
  // more likely to be caught and is easy to tell from a whole one.
  const std::string base = "# labels\n1:1=x,2=y\n\n2:1=x,2=y\n" + std::string(20000, '#') + "\n";
  // Both tables address all four values of `base`, so rendering either one over the other's text
  // gives exactly these bytes, and whole files can be compared.
  const std::string firstText = hardening::RenderLabels(base, first);
  const std::string secondText = hardening::RenderLabels(base, second);
  WriteFile(dir / "Labels", firstText);
  std::mt19937 rng(7);
  for (int round = 0; round < 150; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops without end and never returns into the test framework; only the signal stops
    // it. Its first rewrite, with i = 0, writes `second`.
    if (child == 0) {
      for (unsigned i = 0;; ++i)
        (void)hardening::RewriteLabelFile(dir / "Labels", i % 2 ? first : second);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(rng));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting for the child's end comes before the read, so nothing can still be replacing the
    // file while it is compared.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = ReadFile(dir / "Labels");
    // Either version is right, since the kill may land before or after a replacement. The message
    // gives the size instead of the long text, enough to recognise an empty or cut file.
    ASSERT_TRUE(now == firstText || now == secondText) << "round " << round << ": " << now.size();
  }
}

}  // namespace
