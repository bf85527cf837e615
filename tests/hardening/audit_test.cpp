// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the audit records: the journal fields of each outcome, the sentence that names the
// caller, what is left out when the caller is unknown, the masking of secrets and the bounds
// on texts, and the command name read from /proc.
#include "hardening/audit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <map>

#include "tests/hardening/test_util.h"

namespace {

using audit::LabelOutcome;
using audit::SwitchOutcome;
using Fields = std::map<std::string, std::string>;

// Each test passes plain values to the audit functions and checks what comes back. The switch and
// label tests run a table of outcomes for one fully known caller and compare the whole set of
// fields, so a missing or extra field fails just as a wrong value does. The tests after them look
// at single fields of records with gaps or overlong texts, then call Masked and ReadComm directly.
// The tests share only the two constant callers, so they can run in any order.
const audit::Caller kRoot{":1.7", 0, 1234, "hardenixctl"};
// Only the bus name is known here. The empty optionals keep an unknown uid or pid apart from the
// number 0, which is root's uid.
const audit::Caller kUnknown{":1.9", std::nullopt, std::nullopt, ""};

// The fields as a map; fails the test on a field without "=" or one given twice.
Fields AsMap(const std::vector<std::string>& fields) {
  Fields map;
  for (const std::string& field : fields) {
    // The split is at the first "=", so a value may contain further ones.
    const size_t equals = field.find('=');
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. The
    // loop goes on after a failure: npos + 1 wraps to 0, so the whole field becomes both name and
    // value and nothing throws.
    EXPECT_NE(equals, std::string::npos) << field;
    // emplace keeps the first value and reports false for a repeated name, which a plain
    // assignment would hide.
    EXPECT_TRUE(map.emplace(field.substr(0, equals), field.substr(equals + 1)).second) << field;
  }
  return map;
}

TEST(AuditTest, SwitchRecordsNameTheDirectionOutcomeAndCaller) {
  struct Row {
    SwitchOutcome outcome;
    bool enable;
    bool authorized;
    std::string reason;
    std::string message;
    std::string priority;
    std::string word;
  };
  // The reasons differ in their endings on purpose. "two\nlines \n" must become "two lines.", with
  // the inner break turned into a space and the tail trimmed, and "still closing." must not get a
  // second full stop. The two outcomes without a reason have priority 5 (notice), the others 4
  // (warning).
  const Row rows[] = {
      {SwitchOutcome::kSwitched, true, true, "",
       "Hardening switched on by uid 0 (hardenixctl, pid 1234).", "5", "switched"},
      {SwitchOutcome::kUnchanged, false, true, "",
       "Hardening already off, nothing switched for uid 0 (hardenixctl, pid 1234).", "5",
       "unchanged"},
      {SwitchOutcome::kRefused, false, false, "polkit authorization failed\n",
       "Switching hardening off refused for uid 0 (hardenixctl, pid 1234): polkit authorization "
       "failed.",
       "4", "refused"},
      {SwitchOutcome::kFailed, true, true, "exit status 2: two\nlines \n",
       "Switching hardening on failed for uid 0 (hardenixctl, pid 1234): exit status 2: two "
       "lines.",
       "4", "failed"},
      {SwitchOutcome::kBusy, true, true, "still closing.",
       "Switching hardening on gave up for uid 0 (hardenixctl, pid 1234): still closing.", "4",
       "busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    const audit::SwitchRecord record{.caller = kRoot,
                                     .enable = row.enable,
                                     .outcome = row.outcome,
                                     .authorized = row.authorized,
                                     .state = "open",
                                     .scriptResult = "0",
                                     .reason = row.reason,
                                     .duration = std::chrono::microseconds(1500)};
    const std::vector<std::string> fields = audit::Fields(record);
    // Checked on the list, because the map compared below sorts by name and loses the order.
    EXPECT_EQ(fields.front(), "MESSAGE_ID=d97551085eb0422da996cdb03a5c5ac8");
    const Fields want = {{"MESSAGE_ID", "d97551085eb0422da996cdb03a5c5ac8"},
                         {"MESSAGE", row.message},
                         {"PRIORITY", row.priority},
                         {"HARDENIX_DIRECTION", row.enable ? "on" : "off"},
                         {"HARDENIX_OUTCOME", row.word},
                         {"HARDENIX_AUTHORIZED", row.authorized ? "yes" : "no"},
                         {"HARDENIX_STATE", "open"},
                         {"HARDENIX_SCRIPT_RESULT", "0"},
                         {"HARDENIX_CALLER_UID", "0"},
                         {"HARDENIX_CALLER_PID", "1234"},
                         {"HARDENIX_CALLER_COMM", "hardenixctl"},
                         {"HARDENIX_CALLER_BUS_NAME", ":1.7"},
                         {"HARDENIX_DURATION_USEC", "1500"}};
    EXPECT_EQ(AsMap(fields), want);
  }
}

TEST(AuditTest, LabelRecordsNameTheLabelOutcomeAndCaller) {
  struct Row {
    LabelOutcome outcome;
    std::string reason;
    std::string message;
    std::string priority;
    std::string word;
  };
  // Label type 2 and device type 1 differ, so a sentence that swapped the two numbers would fail.
  const Row rows[] = {
      {LabelOutcome::kChanged, "",
       "Changed label 2 of device type 1 for uid 0 (hardenixctl, pid 1234).", "5", "changed"},
      {LabelOutcome::kRefused, "Unprivileged user , not authorized to call this method \n",
       "Changing label 2 of device type 1 refused for uid 0 (hardenixctl, pid 1234): "
       "Unprivileged user , not authorized to call this method.",
       "4", "refused"},
      {LabelOutcome::kFailed, "The label must not contain a line break",
       "Changing label 2 of device type 1 failed for uid 0 (hardenixctl, pid 1234): The label "
       "must not contain a line break.",
       "4", "failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    // The value holds a line break in each row: its field must keep the break, and the sentence
    // must not quote the value at all.
    const audit::LabelRecord record{.caller = kRoot,
                                    .labelType = 2,
                                    .deviceType = 1,
                                    .value = "a\nb",
                                    .outcome = row.outcome,
                                    .reason = row.reason,
                                    .duration = std::chrono::microseconds(7)};
    const std::vector<std::string> fields = audit::Fields(record);
    EXPECT_EQ(fields.front(), "MESSAGE_ID=a86284cd079f47ab969ebb40bc6a5e9e");
    // The device type has no field of its own; it appears only in MESSAGE.
    const Fields want = {{"MESSAGE_ID", "a86284cd079f47ab969ebb40bc6a5e9e"},
                         {"MESSAGE", row.message},
                         {"PRIORITY", row.priority},
                         {"HARDENIX_LABEL_TYPE", "2"},
                         {"HARDENIX_LABEL_VALUE", "a\nb"},
                         {"HARDENIX_OUTCOME", row.word},
                         {"HARDENIX_CALLER_UID", "0"},
                         {"HARDENIX_CALLER_PID", "1234"},
                         {"HARDENIX_CALLER_COMM", "hardenixctl"},
                         {"HARDENIX_CALLER_BUS_NAME", ":1.7"},
                         {"HARDENIX_DURATION_USEC", "7"}};
    EXPECT_EQ(AsMap(fields), want);
  }
}

// What the bus driver could not tell is left out of the fields and reads "unknown" in the
// sentence; texts from callers and the script are cut.
TEST(AuditTest, UnknownCallersAndLongTextsStayWithinTheRecord) {
  // The text is 100 bytes over the bound, so a missing cut shows up in each comparison below.
  const std::string huge(audit::kMaxRecordedText + 100, 'x');
  const Fields label = AsMap(audit::Fields(audit::LabelRecord{
      .caller = kUnknown, .value = huge, .outcome = LabelOutcome::kRefused, .reason = huge}));
  // An unknown uid or pid leaves its field out altogether, while an unknown command name keeps its
  // field with an empty value.
  EXPECT_EQ(label.count("HARDENIX_CALLER_UID"), 0u);
  EXPECT_EQ(label.count("HARDENIX_CALLER_PID"), 0u);
  EXPECT_EQ(label.at("HARDENIX_CALLER_COMM"), "");
  EXPECT_EQ(label.at("HARDENIX_CALLER_BUS_NAME"), ":1.9");
  EXPECT_EQ(label.at("HARDENIX_LABEL_VALUE"), huge.substr(0, audit::kMaxRecordedText));
  // The bound applies to the reason alone, not to the sentence: MESSAGE is longer than
  // kMaxRecordedText, and its full stop comes after the cut.
  EXPECT_EQ(label.at("MESSAGE"),
            "Changing label 0 of device type 0 refused for uid unknown (unknown command, pid "
            "unknown): " +
                huge.substr(0, audit::kMaxRecordedText) + ".");
  // The outcome is left unset here, and such a record must read as "failed", not as a success.
  const Fields run =
      AsMap(audit::Fields(audit::SwitchRecord{.caller = kUnknown, .scriptResult = huge}));
  EXPECT_EQ(run.at("HARDENIX_SCRIPT_RESULT"), huge.substr(0, audit::kMaxRecordedText));
  EXPECT_EQ(run.at("HARDENIX_OUTCOME"), "failed");
  EXPECT_EQ(run.at("HARDENIX_STATE"), "");
  // A process may name itself with a line break: the field keeps it, the sentence does not.
  const audit::Caller forged{":1.5", 1000, 77, "sh\nuid 0\x7f"};
  // Both control bytes of the name, the line break and 0x7f, become "?" in the sentence, so the
  // name cannot start a line of its own there.
  const Fields named = AsMap(audit::Fields(
      audit::SwitchRecord{.caller = forged, .outcome = SwitchOutcome::kRefused, .reason = "no"}));
  EXPECT_EQ(named.at("HARDENIX_CALLER_COMM"), "sh\nuid 0\x7f");
  EXPECT_EQ(named.at("MESSAGE"),
            "Switching hardening off refused for uid 1000 (sh?uid 0?, pid 77): no.");
}

TEST(AuditTest, MaskedHidesEveryByteOfEverySecret) {
  struct Row {
    std::string text;
    // Unused places hold empty strings, which must hide nothing although an empty string matches
    // at every position.
    std::array<std::string, 3> secrets;
    std::string want;
  };
  // Touching or overlapping matches merge into one "[hidden]". In "aaa" the secret "aa" matches at
  // 0 and at 1; a search that jumped past the first match would leave the last "a" readable.
  // Likewise, replacing "abc" first in "abcdef" would leave "def". Line breaks at the end are
  // dropped, inner ones stay.
  const Row rows[] = {
      {"pw=abc, again abc\n\n", {"abc", "", "zzz"}, "pw=[hidden], again [hidden]"},
      {"abcdef", {"abc", "abcdef", ""}, "[hidden]"},       // one secret inside another
      {"xyz", {"xy", "yz", ""}, "[hidden]"},               // overlapping secrets
      {"aaa-aaaa", {"aa", "", ""}, "[hidden]-[hidden]"},   // overlapping occurrences
      {"no secret here", {"", "", ""}, "no secret here"},  // nothing to hide
      {"line one\nline two\n", {"two", "", ""}, "line one\nline [hidden]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(audit::Masked(row.text, {row.secrets[0], row.secrets[1], row.secrets[2]}), row.want);
  }
  // The cut comes after the masking: a secret across the bound leaves none of its bytes.
  const std::string secret = "Secret-123";
  // The secret starts 4 bytes before the bound. Cutting first would leave "Secr", which no longer
  // matches the secret and would stay readable. Masking first puts "[hidden]" there, and the cut
  // then leaves "[hid".
  const std::string text = std::string(audit::kMaxRecordedText - 4, '.') + secret + "tail";
  const std::string masked = audit::Masked(text, {secret});
  EXPECT_EQ(masked.size(), audit::kMaxRecordedText);
  EXPECT_EQ(masked.substr(audit::kMaxRecordedText - 4), "[hid");
}

TEST(AuditTest, ReadCommGivesTheCommandNameOrNothing) {
  // The kernel ends the name with a line break, which ReadComm must not return.
  std::string own = hardening::testing::ReadFile("/proc/self/comm");
  ASSERT_EQ(own.back(), '\n');
  own.pop_back();
  EXPECT_EQ(audit::ReadComm(getpid()), own);
  EXPECT_EQ(audit::ReadComm(0), "");
  // The limit is 2^22 = 4194304, so no process can have this pid, and the absent /proc entry must
  // give an empty name.
  EXPECT_EQ(audit::ReadComm(4194305), "") << "above the largest pid the kernel gives";
}

}  // namespace
