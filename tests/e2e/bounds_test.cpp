// SPDX-License-Identifier: LGPL-2.1-or-later
// What no caller can hold of the daemon: the wait for the authority ends at the daemon's bound
// or when the caller leaves, and the log file stays within its cap however many calls are
// refused. The bounds are waited out with the daemon linked with short ones
// (hardenix-daemon-short-limits: 3 s for the authority, a 64 KiB log); a caller's departure
// is shown on the daemon itself, whose bound is minutes.
#include <csignal>

#include "hardenix/bus/connection.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/caller.h"
#include "tests/support/polkitd.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;

constexpr uint64_t kShortLogCap = 64 * 1024;
constexpr size_t kCallsPerUser = bus::Connection::kMaxCallsPerUser;

// Enable is refused as polkit refuses it, and nothing is switched.
void ExpectRefused(const Answer& a) {
  EXPECT_EQ(a.errorName, kUnnamed);
  EXPECT_EQ(a.errorText, "polkit authorization failed\n");
}

class ShortLimitsTest : public DaemonTest {
 protected:
  ShortLimitsTest() { daemonPath_ = HARDENIX_SHORT_LIMITS_DAEMON_PATH; }

  // An authority that does not answer: the call is refused once the bound has passed (the
  // client waits far longer), and the script never runs.
  void ExpectRefusedAtTheBound() {
    ExpectRefused(Enable(true));
    EXPECT_TRUE(script_.Runs().empty());
    EXPECT_EQ(State(), "close");
    EXPECT_EQ(LogMessagesSince(1),
              (std::vector<std::string>{"into enable, start timer",
                                        "Error: polkit authorization failed", "end timer"}));
  }
};

TEST_F(ShortLimitsTest, AnAuthorityThatNeverAnswersRefusesAtTheBound) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  authority_->SetDelay(std::chrono::hours(24));
  ExpectRefusedAtTheBound();
  EXPECT_EQ(authority_->Requests().size(), 1u);
}

class StoppedPolkitdTest : public ShortLimitsTest {
 protected:
  StoppedPolkitdTest() { fakeAuthority_ = false; }
};

TEST_F(StoppedPolkitdTest, AStoppedPolkitdRefusesAtTheBound) {
  SKIP_WITHOUT_POLKITD();
  auto polkitd = support::RealPolkitd::Start(*bus_, HARDENIX_SOURCE_DIR "/data/polkit-1/actions");
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  ASSERT_TRUE(polkitd->process().Signal(SIGSTOP));
  ExpectRefusedAtTheBound();
  polkitd->process().Signal(SIGCONT);
}

// A flood of refused calls: the log is renamed to .1 before a record would take it past the
// cap, so neither file passes it, no record is split, and the newest records are kept.
TEST_F(ShortLimitsTest, ALogFloodedPastItsCapStaysWithinIt) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  constexpr int kBatches = 10, kBatch = 100;  // about 170 bytes of records each: 2.5 caps
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kBatch; ++i) {
      answers.push_back(CallDaemonAsync(*client_, "Enable", EnableArgs(true)));
    }
    for (auto& answer : answers) {
      ASSERT_EQ(answer.wait_for(kCallTimeout), std::future_status::ready);
      ExpectRefused(answer.get());
    }
  }
  ExpectRefused(Enable(true));

  const std::string rotated = std::string(kLogFile) + ".1";
  ASSERT_TRUE(box_.Exists(rotated));
  for (const std::string& file : {std::string(kLogFile), rotated}) {
    SCOPED_TRACE(file);
    const std::string text = box_.ReadFile(file);
    EXPECT_LE(text.size(), kShortLogCap);
    EXPECT_GT(text.size(), kShortLogCap / 2);
    EXPECT_TRUE(text.ends_with("\n"));
    for (const LogRecord& record : ParseLog(text)) {
      EXPECT_FALSE(record.stamp.empty()) << "not a whole record: " << record.message;
    }
  }
  const std::vector<std::string> last = LogMessagesSince(Log().size() - 3);
  EXPECT_EQ(last, (std::vector<std::string>{"into enable, start timer",
                                            "Error: polkit authorization failed", "end timer"}));
}

// Holds `args[1]` Enable calls of its user at the daemon on bus `args[0]`, checks with one
// more that its user's share of the daemon's calls is full, and leaves the bus.
support::CallerResult HoldEnablesAndLeave(const support::ChildArgs& args) {
  auto conn = bus::Connection::Open(args.at(0));
  if (!conn.ok()) return {2, conn.error().text()};
  std::vector<std::future<Answer>> held;
  for (int i = std::stoi(args.at(1)); i > 0; --i) {
    held.push_back(CallDaemonAsync(*conn.value(), "Enable", EnableArgs(true)));
  }
  const Answer extra = CallDaemon(*conn.value(), "Enable", EnableArgs(true));
  return {0, extra.errorName};
}
const support::ChildTask kHoldEnables("e2e.HoldEnablesAndLeave", HoldEnablesAndLeave);

size_t CountMessages(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

// A user fills its share of the daemon's calls with Enables that the authority holds, and
// disconnects: the daemon stops waiting for every one of them (each reaches its exit step, so
// no call keeps the daemon from its idle exit), the user's share is free again, and another
// caller's Enable runs.
TEST_F(DaemonTest, ACallerWhoLeavesReleasesItsWaitingEnables) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  authority_->SetDelay(std::chrono::hours(24));
  const support::CallerResult holder =
      support::RunAsNobody(kHoldEnables, {bus_->Address(), std::to_string(kCallsPerUser)});
  ASSERT_EQ(holder.code, 0) << holder.text;
  EXPECT_EQ(holder.text, bus::kErrorLimitsExceeded) << "the user's share was not full";

  ASSERT_TRUE(support::PollUntil(seconds(30), [&] {
    const std::vector<std::string> messages = LogMessagesSince(0);
    return CountMessages(messages, "end timer") == kCallsPerUser &&
           CountMessages(messages, "into enable, start timer") == kCallsPerUser;
  })) << "Enable calls still waiting for the authority";

  authority_->SetDelay(std::chrono::milliseconds(0));
  const support::CallerResult again = CallAsNobody("Enable", EnableArgs(true));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.text, std::string(kUnnamed) + "|polkit authorization failed\n");

  authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  const Answer root = Enable(true);
  EXPECT_TRUE(root.ok()) << root.errorName << ": " << root.errorText;
  EXPECT_EQ(State(), "open");
}

}  // namespace
}  // namespace hardenix::e2e
