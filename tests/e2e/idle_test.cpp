// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's idle auto-quit with its fixed 60-second check: after Enable calls of every kind
// have ended (refused, failed, run, overlapping), the first check finds the idle flag true and
// the process ends with status 0; a call still running at that check is answered before the
// exit. Each test waits about a minute, and little else: the test run starts them first.
#include <future>

#include "tests/e2e/daemon_fixture.h"

namespace hardenix::e2e {
namespace {

using std::chrono::milliseconds;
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

// A Status call blocked on a FIFO at the state file's place is still running at the first idle
// check (60 s after start), which finds no Enable call and quits. The daemon gives up its name at
// once, answers Status when the FIFO is written, and exits with status 0.
TEST_F(IdleTest, ACallRunningAtTheAutoQuitIsAnsweredBeforeTheExit) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  auto mkfifo = box_.RunBeside(
      *daemon_, {"/bin/sh", "-c", std::string("rm -f ") + kStateFile + " && mkfifo " + kStateFile});
  ASSERT_EQ(mkfifo->WaitExit(seconds(10)), 0) << mkfifo->Stderr();
  auto status = CallDaemonAsync(*client_, "Status", {});
  ASSERT_TRUE(WaitForLogMessage("enter timer:  true", seconds(100)));
  ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(kBusName); }));
  EXPECT_TRUE(daemon_->Running());
  EXPECT_EQ(status.wait_for(milliseconds(0)), std::future_status::timeout);
  auto write =
      box_.RunBeside(*daemon_, {"/bin/sh", "-c", std::string("printf close > ") + kStateFile});
  ASSERT_EQ(write->WaitExit(seconds(10)), 0) << write->Stderr();
  Answer a = status.get();
  EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
  EXPECT_EQ(a.Str(0), "close");
  EXPECT_EQ(daemon_->WaitExit(seconds(30)), 0) << daemon_->Stderr();
  EXPECT_EQ(Log().back().message, "enter timer:  true");
}

}  // namespace
}  // namespace hardenix::e2e
