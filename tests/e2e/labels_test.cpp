// SPDX-License-Identifier: LGPL-2.1-or-later
// Device labels over the bus: GetLabel's mount-option text, root-only SetLabel, the refusals
// that leave the label file as it was (labels too long for the bus, row keys that would
// misplace values), and the rewrite that keeps the file's mode.
#include "tests/e2e/daemon_fixture.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;

constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:c_t:s0\"\n";
constexpr char kRow1[] =
    "rootcontext=\"system_u:object_r:a_t:s0\",defcontext=\"system_u:object_r:b_t:s0\"";
constexpr char kRow2[] = "defcontext=\"system_u:object_r:c_t:s0\"";
constexpr char kNotRoot[] = "Unprivileged user , not authorized to call this method \n";

std::vector<bus::Variant> SetArgs(int32_t labeltype, int32_t devicetype, const std::string& label) {
  return {bus::ToVariant(labeltype), bus::ToVariant(devicetype), bus::ToVariant(label)};
}

class LabelsTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped()) return;
    box_.PutFile(kLabelFile, kLabels, 0644);
    StartDaemon();
  }
  Answer GetLabel(int32_t n) { return Call("GetLabel", {bus::ToVariant(n)}); }
  Answer SetLabel(int32_t labeltype, int32_t devicetype, const std::string& label) {
    return Call("SetLabel", SetArgs(labeltype, devicetype, label));
  }
  std::string Labels() const { return box_.ReadFile(kLabelFile); }
  std::string ModeInside(const std::string& path) {
    auto stat = box_.RunBeside(*daemon_, {"/usr/bin/stat", "-c", "%a", path});
    EXPECT_EQ(stat->WaitExit(seconds(10)), 0);
    return stat->Stdout();
  }
};

TEST_F(LabelsTest, GetLabelGivesMountOptionsForDeviceTypesOneAndTwo) {
  const std::pair<int32_t, std::string> cases[] = {
      {1, kRow1},
      {2, kRow2},
      {0,
       "This device match type does not exist\xEF\xBC\x9A"
       "0"},
      {3,
       "This device match type does not exist\xEF\xBC\x9A"
       "3"},
      {-1,
       "This device match type does not exist\xEF\xBC\x9A"
       "-1"},
  };
  for (const auto& [n, want] : cases) {
    SCOPED_TRACE(n);
    Answer a = GetLabel(n);
    if (n == 1 || n == 2) {
      ASSERT_TRUE(a.ok()) << a.errorText;
      EXPECT_EQ(a.Str(0), want);
    } else {
      EXPECT_EQ(a.errorName, kUnnamed);
      EXPECT_EQ(a.errorText, want);
    }
  }
  // Anyone may read.
  support::CallerResult r = CallAsNobody("GetLabel", {bus::ToVariant(int32_t{2})});
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.text, kRow2);
}

TEST_F(LabelsTest, SetLabelBeforeAnyGetLabelFailsAndChangesNothing) {
  Answer a = SetLabel(1, 1, "system_u:object_r:x_t:s0");
  EXPECT_EQ(a.errorName, kUnnamed);
  EXPECT_FALSE(a.errorText.empty());
  EXPECT_EQ(Labels(), kLabels);
}

TEST_F(LabelsTest, RefusedSetLabelsChangeNeitherFileNorCache) {
  ASSERT_TRUE(GetLabel(1).ok());
  struct Case {
    std::string name;
    int32_t labeltype, devicetype;
    std::string label;
    std::string error;  // "" when the text is ours to choose
  };
  const Case cases[] = {
      {"label kind 3", 3, 1, "x",
       "No such mount match type exists\xEF\xBC\x9A"
       "3"},
      {"label kind 0", 0, 1, "x",
       "No such mount match type exists\xEF\xBC\x9A"
       "0"},
      {"device type beyond the table", 1, 3, "x", ""},
      {"device type 0", 2, 0, "x", ""},
      {"newline injects a row", 2, 1, "x\"\n3:1=\"evil", ""},
      {"carriage return", 2, 1, "x\r", ""},
      {"comma moves text into the next field", 1, 1, "x,2=evil", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = SetLabel(c.labeltype, c.devicetype, c.label);
    EXPECT_EQ(a.errorName, kUnnamed);
    if (!c.error.empty()) {
      EXPECT_EQ(a.errorText, c.error);
    }
    EXPECT_FALSE(a.errorText.empty());
    EXPECT_EQ(Labels(), kLabels);
  }
  support::CallerResult r = CallAsNobody("SetLabel", SetArgs(2, 1, "system_u:object_r:x_t:s0"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.text, std::string(kUnnamed) + "|" + kNotRoot);
  EXPECT_EQ(Labels(), kLabels);

  // A valid change now writes the whole cache: the refused values never got into it.
  ASSERT_TRUE(SetLabel(2, 2, "system_u:object_r:y_t:s0").ok());
  EXPECT_EQ(Labels(),
            "# device labels\n"
            "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"\n"
            "2:1=\"null\",2=\"system_u:object_r:y_t:s0\"\n");
}

TEST_F(LabelsTest, SetLabelRewritesTheFileQuotedAndKeepsItsMode) {
  for (unsigned mode : {0644u, 0600u}) {
    SCOPED_TRACE(mode);
    support::WriteInside(*daemon_, kLabelFile, kLabels, mode);
    ASSERT_EQ(GetLabel(1).Str(0), kRow1);
    Answer a = SetLabel(2, 1, "system_u:object_r:x_t:s0");
    ASSERT_TRUE(a.ok()) << a.errorText;
    EXPECT_EQ(Labels(),
              "# device labels\n"
              "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:x_t:s0\"\n"
              "2:1=\"null\",2=\"system_u:object_r:c_t:s0\"\n");
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o\n", mode);
    EXPECT_EQ(ModeInside(kLabelFile), octal);
    EXPECT_EQ(GetLabel(2).Str(0), kRow2);
  }
  // A null label clears a value.
  ASSERT_TRUE(GetLabel(1).ok());
  ASSERT_TRUE(SetLabel(1, 1, "null").ok());
  EXPECT_EQ(GetLabel(1).Str(0), "defcontext=\"system_u:object_r:x_t:s0\"");
}

// Two labels of 17 MiB in one row would make every GetLabel(1) reply outgrow the bus's 32 MiB
// message limit (and the daemon lose its bus): SetLabel refuses labels beyond 64 KiB. The
// boundary shows it; sending 17 MiB twice takes over a minute under AddressSanitizer, longer
// than the idle daemon waits before it quits.
TEST_F(LabelsTest, LabelsBeyondSixtyFourKiBAreRefusedAndGetLabelStillAnswers) {
  ASSERT_EQ(GetLabel(1).Str(0), kRow1);
  const std::string huge((64 << 10) + 1, 'x');
  for (int32_t kind : {1, 2}) {
    Answer a = SetLabel(kind, 1, huge);
    EXPECT_EQ(a.errorName, kUnnamed);
    EXPECT_EQ(a.errorText, "The label must not be longer than 65536 bytes");
    EXPECT_EQ(Labels(), kLabels);
  }
  Answer read = GetLabel(1);
  ASSERT_TRUE(read.ok()) << read.errorName << ": " << read.errorText;
  EXPECT_EQ(read.Str(0), kRow1);
  EXPECT_TRUE(daemon_->Running());
}

// GetLabel reads rows by line position, and SetLabel's rewrite puts values by row key: a file
// whose keys name other device types than their lines' positions would get values in the wrong
// rows (or nowhere) while SetLabel reported success. It is refused with file and cache
// unchanged; keys that name no device type stay as they are.
TEST_F(LabelsTest, RowKeysThatWouldMisplaceValuesAreRefusedWithNothingChanged) {
  const std::string swapped = "2:1=\"A\",2=\"B\"\n1:1=\"C\",2=\"D\"\n";
  const std::string rowOneMissing = "2:1=\"A\",2=\"B\"\n3:1=\"C\",2=\"D\"\n";
  for (const std::string& file : {swapped, rowOneMissing}) {
    SCOPED_TRACE(file);
    support::WriteInside(*daemon_, kLabelFile, file, 0644);
    ASSERT_EQ(GetLabel(1).Str(0), "rootcontext=\"A\",defcontext=\"B\"");
    Answer a = SetLabel(1, 1, "X");
    EXPECT_EQ(a.errorName, kUnnamed);
    EXPECT_EQ(a.errorText,
              "The label file cannot be rewritten: its row line 1 is keyed as device type 2");
    EXPECT_EQ(Labels(), file);
    EXPECT_EQ(GetLabel(1).Str(0), "rootcontext=\"A\",defcontext=\"B\"");
  }
  // The cache never took X: with keys in place, the next change writes the values read.
  support::WriteInside(*daemon_, kLabelFile, "1:1=a,2=b\n02:1=c,2=d\n", 0644);
  ASSERT_EQ(GetLabel(1).Str(0), "rootcontext=\"a\",defcontext=\"b\"");
  support::WriteInside(*daemon_, kLabelFile, "1:1=old,2=old\n02:1=c,2=d\n", 0644);
  ASSERT_TRUE(SetLabel(2, 1, "Y").ok());
  EXPECT_EQ(Labels(), "1:1=\"a\",2=\"Y\"\n02:1=c,2=d\n");
}

}  // namespace
}  // namespace hardenix::e2e
