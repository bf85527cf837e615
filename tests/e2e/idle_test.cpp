// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's idle auto-quit with its fixed 60-second check: after Enable calls of every kind
// have ended (refused, failed, run, overlapping), the first check finds the idle flag true and
// the process ends with status 0. This is the one slow end-to-end test (about a minute).
#include <future>

#include "tests/e2e/daemon_fixture.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using FakeAnswer = support::FakeAuthority::Answer;

class IdleTest : public DaemonTest {};

TEST_F(IdleTest, QuitsAtTheFirstCheckOnceEveryEnableHasEnded) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();

  authority_->SetAnswer(FakeAnswer::kNotAuthorized);
  EXPECT_EQ(Enable(true).errorText, "polkit authorization failed\n");
  authority_->SetAnswer(FakeAnswer::kAuthorized);
  RemoveInside(kStateFile);
  EXPECT_EQ(Enable(true).errorText, "Failed to get enhances status\n");
  WriteState("close");
  EXPECT_TRUE(Enable(true).ok());
  // Two overlapping calls: the second waits for the first one's run, which must end within 2 s
  // of the wait record (see SecondEnableWaitsForTheRunningSwitchInsteadOfRunningAgain).
  script_.Hold();
  auto first = std::async(std::launch::async, [this] { return Enable(false); });
  ASSERT_TRUE(script_.WaitForRuns(2, seconds(20)));
  auto second = std::async(std::launch::async, [this] { return Enable(false); });
  ASSERT_TRUE(WaitForLogMessage(
      "The state of Level Protection Three is  closing , wait for 1 second", seconds(20)));
  script_.Release();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  // Calls that do not touch the idle flag.
  EXPECT_EQ(Call("Status").Str(0), "close");

  EXPECT_EQ(daemon_->WaitExit(seconds(100)), 0) << daemon_->Stderr();
  std::vector<std::string> checks;
  for (const LogRecord& r : Log()) {
    if (r.message.rfind("enter timer:", 0) == 0) checks.push_back(r.message + " @" + r.file);
  }
  EXPECT_EQ(checks, std::vector<std::string>{"enter timer:  true @serve.cpp"});
  EXPECT_EQ(Log().back().message, "enter timer:  true");
}

}  // namespace
}  // namespace e2e
