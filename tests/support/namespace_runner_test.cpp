// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the sandbox: programs run in it see the overlay /etc and the test's /var/log, the
// host sees none of their changes, and the test reads and writes the sandbox's files.
#include "tests/support/namespace_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace hardenix::support {
namespace {

using std::chrono::seconds;

class SandboxTest : public testing::Test {
 protected:
  // The skip macro returns from SetUp, and GoogleTest then leaves the test body out, so no test
  // needs its own check. box_ is a member, so its folders are made even when the test is skipped.
  void SetUp() override { SKIP_WITHOUT_NAMESPACES(); }

  std::unique_ptr<Process> Shell(const std::string& script, std::vector<std::string> env = {}) {
    return box_.Run({"/bin/sh", "-c", script}, std::move(env));
  }
  Sandbox box_;
};

TEST_F(SandboxTest, CapturesOutputAndExitStatus) {
  // Each stream gets its own text and the status is neither 0 nor 1, so mixed-up streams or a lost
  // exit code would show.
  auto p = Shell("echo dbus success; echo oops >&2; exit 3");
  EXPECT_TRUE(p->WaitForLine("dbus success", seconds(10)));
  EXPECT_EQ(p->WaitExit(seconds(10)), 3);
  EXPECT_EQ(p->Stderr(), "oops\n");
}

TEST_F(SandboxTest, ProgramSeesPreparedFilesAndItsChangesStayInTheSandbox) {
  // The host must not have this folder beforehand, or the last checks could not tell a leaked
  // write from an old file.
  ASSERT_FALSE(std::filesystem::exists("/etc/hardenix-sandbox-test"));
  box_.PutFile("/etc/hardenix-sandbox-test/state", "close");
  // The prepared content is printed before it is overwritten, so one run shows both that the
  // program sees PutFile's text and that its own write lands in the sandbox.
  auto p = Shell(
      "cat /etc/hardenix-sandbox-test/state; printf open > /etc/hardenix-sandbox-test/state;"
      "mkdir -p /var/log/velmor && echo record > /var/log/velmor/x.log;"
      "cat /etc/hostname");
  ASSERT_EQ(p->WaitExit(seconds(10)), 0) << p->Stderr();
  // "close" was stored without a newline, so the host name follows it directly: a host called box
  // gives "closebox\n".
  EXPECT_EQ(p->Stdout(), "close" + support::ReadFile("/etc/hostname"));
  EXPECT_EQ(box_.ReadFile("/etc/hardenix-sandbox-test/state"), "open");
  EXPECT_EQ(box_.ReadFile("/var/log/velmor/x.log"), "record\n");
  // Nothing put or changed this file, so the read has to fall through the overlay to the real
  // /etc.
  EXPECT_EQ(box_.ReadFile("/etc/hostname"), support::ReadFile("/etc/hostname"));
  EXPECT_FALSE(std::filesystem::exists("/etc/hardenix-sandbox-test"));
  EXPECT_FALSE(std::filesystem::exists("/var/log/velmor/x.log"));
}

TEST_F(SandboxTest, DeletionsInsideAreSeenAsMissingFiles) {
  // Covers two kinds of deletion: one file hidden before the run, the other removed by the program
  // itself. The && makes exit status 0 mean that both worked.
  box_.HideFile("/etc/hostname");
  box_.PutFile("/etc/hardenix/label/Labels", "x");
  auto p = Shell("test ! -e /etc/hostname && rm /etc/hardenix/label/Labels");
  ASSERT_EQ(p->WaitExit(seconds(10)), 0) << p->Stderr();
  EXPECT_FALSE(box_.Exists("/etc/hostname"));
  EXPECT_FALSE(box_.Exists("/etc/hardenix/label/Labels"));
  EXPECT_TRUE(std::filesystem::exists("/etc/hostname"));
}

TEST_F(SandboxTest, EnvironmentIsBasePathPlusTheGivenEntriesAndTheTsanOptions) {
  const char* tsan = std::getenv("TSAN_OPTIONS");
  auto p = box_.Run({"/usr/bin/env"}, {"DEBUG_DBUSUTIL=1"});
  ASSERT_EQ(p->WaitExit(seconds(10)), 0);
  // The whole output is compared, so any other variable inherited from the test process fails
  // this, as does a change of order. TSAN_OPTIONS comes last, and only when this process has it.
  EXPECT_EQ(p->Stdout(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nDEBUG_DBUSUTIL=1\n" +
                             (tsan ? "TSAN_OPTIONS=" + std::string(tsan) + "\n" : ""));
}

// On a host with a journal the sandbox covers its sockets: records sent there are dropped.
TEST_F(SandboxTest, TheHostsJournalIsOutOfSight) {
  auto p = Shell("test ! -e /run/systemd/journal/socket && test ! -e /run/systemd/journal/stdout");
  EXPECT_EQ(p->WaitExit(seconds(10)), 0) << p->Stderr();
}

TEST_F(SandboxTest, SecondProgramJoinsTheFirstOnesNamespace) {
  // The program must stay alive while its namespace is written to and joined. The exec keeps the
  // shell's pid for sleep, and "ready" shows that the script is already running inside the
  // sandbox.
  auto first = Shell("echo ready; exec sleep 60");
  ASSERT_TRUE(first->WaitForLine("ready", seconds(10)));
  // PutFile is only for the time between runs, so a change under a running program goes through
  // its own namespace.
  WriteInside(*first, "/etc/hardenix/state/Enable", "opening");
  EXPECT_EQ(box_.ReadFile("/etc/hardenix/state/Enable"), "opening");
  auto second = box_.RunBeside(*first, {"/bin/cat", "/etc/hardenix/state/Enable"});
  EXPECT_EQ(second->WaitExit(seconds(10)), 0);
  EXPECT_EQ(second->Stdout(), "opening");
  EXPECT_FALSE(std::filesystem::exists("/etc/hardenix/state/Enable"));
}

TEST_F(SandboxTest, ExtraBindMountsReplaceFoldersInside) {
  TempDir actions;
  WriteFile(actions / "test.policy", "<policyconfig/>");
  // Must come before Run, because a bind only takes effect in runs started after it.
  box_.AddBind(actions.Path(), "/usr/share/polkit-1/actions");
  auto p = box_.Run({"/bin/ls", "/usr/share/polkit-1/actions"});
  ASSERT_EQ(p->WaitExit(seconds(10)), 0) << p->Stderr();
  // An exact match: any action file of the host still visible in the folder would add a line.
  EXPECT_EQ(p->Stdout(), "test.policy\n");
  // This path is in neither /etc nor /var/log, so ReadFile has to find it through the bind.
  EXPECT_EQ(box_.ReadFile("/usr/share/polkit-1/actions/test.policy"), "<policyconfig/>");
}

TEST_F(SandboxTest, MissingProgramIsReportedNotRun) {
  std::string error;
  // Run would abort the test binary here; TryRun hands back the reason, whose "exec: " prefix
  // names the step that failed.
  EXPECT_EQ(box_.TryRun({"/nonexistent"}, {}, &error), nullptr);
  EXPECT_EQ(error, "exec: No such file or directory");
}

}  // namespace
}  // namespace hardenix::support
