// SPDX-License-Identifier: LGPL-2.1-or-later
// The audit records in the journal, read back from a real journald of the test's own: one per
// Enable and SetLabel call, with the caller and the outcome, never a password; and without a
// journal the calls and the daemon's file log are exactly what they are with one.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/journald.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;
using Entry = support::Journald::Entry;

constexpr char kSwitches[] = "MESSAGE_ID=d97551085eb0422da996cdb03a5c5ac8";
constexpr char kLabelChanges[] = "MESSAGE_ID=a86284cd079f47ab969ebb40bc6a5e9e";
constexpr char kSysadm[] = "Sysadm-9f27c1";
constexpr char kSecuadm[] = "Secuadm-4b8e0d";
constexpr char kAudadm[] = "Audadm-73a5e2";
constexpr char kLabelRow[] = "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"\n";
constexpr char kNewLabel[] = "system_u:object_r:x_t:s0";

std::vector<bus::Variant> SwitchArgs(bool enable) {
  return EnableArgs(enable, false, kSysadm, kSecuadm, kAudadm);
}

std::vector<bus::Variant> LabelArgs(int32_t labeltype, int32_t devicetype,
                                    const std::string& label) {
  return {bus::ToVariant(labeltype), bus::ToVariant(devicetype), bus::ToVariant(label)};
}

// The text an answer gives: "" for success, else the error's.
std::string Outcome(const Answer& a) {
  return a.ok() ? "" : a.errorText;
}
std::string Outcome(const support::CallerResult& r) {
  return r.code == 0 ? "" : r.text;
}

bool IsNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ::isdigit);
}

// How this process appears in a record's MESSAGE: "uid 0 (<comm>, pid <pid>)".
std::string Self() {
  std::string comm = support::ReadFile("/proc/self/comm");
  comm.erase(comm.find_last_not_of('\n') + 1);
  return "uid 0 (" + comm + ", pid " + std::to_string(getpid()) + ")";
}

class AuditTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped()) return;
    SKIP_WITHOUT_JOURNALD();
    journald_ = support::Journald::Start();
    journald_->BindInto(box_);
    box_.PutFile(kStateFile, "close");
    box_.PutFile(kLabelFile, kLabelRow);
    StartDaemon();
  }

  // One call of each kind, from the state "close": refused (root, then nobody), switched on,
  // unchanged, a failed switch off whose script prints a password, a label changed by root and
  // refused to nobody. The answers, in order.
  std::vector<std::string> EveryKindOfCall() {
    std::vector<std::string> answers;
    authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
    answers.push_back(Outcome(Call("Enable", SwitchArgs(true))));
    answers.push_back(Outcome(CallAsNobody("Enable", SwitchArgs(true))));
    authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
    answers.push_back(Outcome(Call("Enable", SwitchArgs(true))));
    answers.push_back(Outcome(Call("Enable", SwitchArgs(true))));
    script_.Set(support::ScriptBehaviour::Printing(std::string("leaked:") + kSysadm + "\n"));
    answers.push_back(Outcome(Call("Enable", SwitchArgs(false))));
    script_.Set(support::ScriptBehaviour::Printing("0\n"));
    answers.push_back(Outcome(Call("GetLabel", {bus::ToVariant(int32_t{1})})));
    answers.push_back(Outcome(Call("SetLabel", LabelArgs(1, 1, kNewLabel))));
    answers.push_back(Outcome(CallAsNobody("SetLabel", LabelArgs(2, 1, "x"))));
    return answers;
  }

  // Each field of `want` as `got` has it.
  static void ExpectFields(const Entry& got, const Entry& want) {
    for (const auto& [name, value] : want) {
      const auto found = got.find(name);
      if (found == got.end()) {
        ADD_FAILURE() << "no field " << name;
      } else {
        EXPECT_EQ(found->second, value) << name;
      }
    }
  }

  std::unique_ptr<support::Journald> journald_;
};

TEST_F(AuditTest, EachSwitchAndLabelChangeNamesItsCallerAndOutcomeAndNoPassword) {
  EveryKindOfCall();
  // Another switch is still in progress (the other way) after the three waits: busy.
  WriteState("opening");
  EXPECT_EQ(Outcome(Call("Enable", SwitchArgs(false))),
            "The state of Level Protection Three is still opening, timeout\n");
  EXPECT_EQ(Outcome(Call("SetLabel", LabelArgs(2, 1, "two\nlines"))),
            "The label must not contain a line break");

  const std::string self = Self();
  const std::string bus = client_->UniqueName();
  const std::string pid = std::to_string(getpid());
  const Entry root = {{"HARDENIX_CALLER_UID", "0"},
                      {"HARDENIX_CALLER_PID", pid},
                      {"HARDENIX_CALLER_BUS_NAME", bus}};
  const Entry nobody = {{"HARDENIX_CALLER_UID", "65534"}};
  struct Row {
    std::string name;
    Entry caller;
    Entry want;
  };
  const Row switches[] = {
      {"refused",
       root,
       {{"MESSAGE",
         "Switching hardening on refused for " + self + ": polkit authorization failed."},
        {"PRIORITY", "4"},
        {"HARDENIX_DIRECTION", "on"},
        {"HARDENIX_OUTCOME", "refused"},
        {"HARDENIX_AUTHORIZED", "no"},
        {"HARDENIX_STATE", "close"},
        {"HARDENIX_SCRIPT_RESULT", ""}}},
      {"refused to nobody",
       nobody,
       {{"PRIORITY", "4"},
        {"HARDENIX_OUTCOME", "refused"},
        {"HARDENIX_AUTHORIZED", "no"},
        {"HARDENIX_STATE", "close"}}},
      {"switched",
       root,
       {{"MESSAGE", "Hardening switched on by " + self + "."},
        {"PRIORITY", "5"},
        {"HARDENIX_DIRECTION", "on"},
        {"HARDENIX_OUTCOME", "switched"},
        {"HARDENIX_AUTHORIZED", "yes"},
        {"HARDENIX_STATE", "open"},
        {"HARDENIX_SCRIPT_RESULT", "0"}}},
      {"unchanged",
       root,
       {{"MESSAGE", "Hardening already on, nothing switched for " + self + "."},
        {"PRIORITY", "5"},
        {"HARDENIX_OUTCOME", "unchanged"},
        {"HARDENIX_AUTHORIZED", "yes"},
        {"HARDENIX_STATE", "open"},
        {"HARDENIX_SCRIPT_RESULT", ""}}},
      {"failed, the password in the script's output hidden",
       root,
       {{"MESSAGE",
         "Switching hardening off failed for " + self + ": error output: leaked:[hidden]."},
        {"PRIORITY", "4"},
        {"HARDENIX_DIRECTION", "off"},
        {"HARDENIX_OUTCOME", "failed"},
        {"HARDENIX_AUTHORIZED", "yes"},
        {"HARDENIX_STATE", "open"},
        {"HARDENIX_SCRIPT_RESULT", "error output: leaked:[hidden]"}}},
      {"busy",
       root,
       {{"PRIORITY", "4"},
        {"HARDENIX_DIRECTION", "off"},
        {"HARDENIX_OUTCOME", "busy"},
        {"HARDENIX_AUTHORIZED", "yes"},
        {"HARDENIX_STATE", "opening"},
        {"HARDENIX_SCRIPT_RESULT", ""}}},
  };
  const Row labels[] = {
      {"changed",
       root,
       {{"MESSAGE", "Changed label 1 of device type 1 for " + self + "."},
        {"PRIORITY", "5"},
        {"HARDENIX_LABEL_TYPE", "1"},
        {"HARDENIX_LABEL_VALUE", kNewLabel},
        {"HARDENIX_OUTCOME", "changed"}}},
      {"refused to nobody",
       nobody,
       {{"PRIORITY", "4"},
        {"HARDENIX_LABEL_TYPE", "2"},
        {"HARDENIX_LABEL_VALUE", "x"},
        {"HARDENIX_OUTCOME", "refused"}}},
      {"failed",
       root,
       {{"MESSAGE", "Changing label 2 of device type 1 failed for " + self +
                        ": The label must not contain a line break."},
        {"PRIORITY", "4"},
        {"HARDENIX_LABEL_TYPE", "2"},
        {"HARDENIX_LABEL_VALUE", "two\nlines"},
        {"HARDENIX_OUTCOME", "failed"}}},
  };
  for (const auto& [match, rows] :
       {std::pair{kSwitches, std::vector<Row>(std::begin(switches), std::end(switches))},
        std::pair{kLabelChanges, std::vector<Row>(std::begin(labels), std::end(labels))}}) {
    const std::vector<Entry> entries = journald_->WaitForEntries(match, rows.size(), seconds(30));
    ASSERT_EQ(entries.size(), rows.size()) << match;
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      ExpectFields(entries[i], rows[i].want);
      ExpectFields(entries[i], rows[i].caller);
      // The caller's process and connection: its own, whoever it is.
      EXPECT_FALSE(entries[i].at("HARDENIX_CALLER_COMM").empty());
      EXPECT_EQ(entries[i].at("HARDENIX_CALLER_BUS_NAME").rfind(":1.", 0), 0u);
      EXPECT_GT(std::stoul(entries[i].at("HARDENIX_CALLER_PID")), 1u);
      EXPECT_TRUE(IsNumber(entries[i].at("HARDENIX_DURATION_USEC")));
      // Written by the daemon itself.
      EXPECT_EQ(std::stoi(entries[i].at("_PID")), daemon_->Pid());
    }
  }
  const std::vector<Entry> busy = journald_->Entries("HARDENIX_OUTCOME=busy");
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_GE(std::stoull(busy[0].at("HARDENIX_DURATION_USEC")), 3'000'000u)
      << "it waited three seconds before it gave up";

  const std::string journal = journald_->Export();
  for (const char* password : {kSysadm, kSecuadm, kAudadm}) {
    EXPECT_EQ(journal.find(password), std::string::npos) << password << " is in the journal";
  }
  EXPECT_EQ(script_.Runs().size(), 2u) << "the passwords went to the script";
  EXPECT_EQ(script_.Runs().at(0).args.at(2), kSysadm);
}

// The journal goes away (journald ends, its socket is removed): every call answers as before
// and the daemon's file log gets the very same records; the daemon reports nothing about it.
TEST_F(AuditTest, WithoutTheJournalTheAnswersAndTheFileLogAreTheSame) {
  // The records of a run of every kind of call: where each was written from, and what.
  const auto run = [&] {
    WriteState("close");
    const size_t first = Log().size();
    const std::vector<std::string> answers = EveryKindOfCall();
    std::vector<std::string> records;
    const std::vector<LogRecord> log = Log();
    for (size_t i = first; i < log.size(); ++i) {
      if (log[i].message.starts_with("enter timer: ")) continue;  // the idle check's, any time
      records.push_back(log[i].file + ":" + std::to_string(log[i].line) + ": " + log[i].message);
    }
    return std::pair{answers, records};
  };
  const auto withJournal = run();
  ASSERT_EQ(journald_->WaitForEntries(kSwitches, 5, seconds(30)).size(), 5u);
  journald_->Stop();
  const auto withoutJournal = run();
  EXPECT_EQ(withoutJournal.first, withJournal.first);
  EXPECT_EQ(withoutJournal.second, withJournal.second);
  EXPECT_EQ(withJournal.first.at(2), "") << "the switch on was made";
  EXPECT_EQ(State(), "open");
  EXPECT_TRUE(daemon_->Running());
  EXPECT_EQ(daemon_->Stderr(), "");
}

}  // namespace
}  // namespace hardenix::e2e
