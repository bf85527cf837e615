// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the fake hardening script: exact argument records, byte-exact output in order,
// exit statuses and signals, the hold gate, and what it sees inside a sandbox.
#include "tests/support/fake_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/namespace_runner.h"
#include "tests/support/process.h"

namespace hardenix::support {
namespace {

using std::chrono::seconds;

// Each test gets a fresh fixture and so an empty folder for the script file. The records live
// elsewhere, in the folder of the FakeScript that the test makes, so the run counts start at zero
// in every test.
class FakeScriptTest : public testing::Test {
 protected:
  // Runs the installed script through bash as the daemon does, with both streams merged.
  std::unique_ptr<Process> RunScript(std::vector<std::string> args) {
    // With bash -c the first word after the command becomes $0 and the others "$@", so the
    // arguments reach the script without being parsed again. Both execs keep the process, so the
    // pid in the record is that of the process started here.
    std::vector<std::string> argv = {
        "/bin/bash", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1 </dev/null", dir_ / "hardenix.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::StartOrDie({argv, {"PATH=/usr/bin:/bin"}, {}});
  }
  TempDir dir_;
};

TEST_F(FakeScriptTest, RecordsArgumentsExactlyAndPrintsOutputByteForByte) {
  // The length is given because of the NUL inside: 4 bytes "-300", 2 for \r\n, 1 NUL and 4 for
  // "tail" make 11. Without it the string would end after 6 bytes.
  const std::string output("-300\r\n\0tail", 11);
  FakeScript script(ScriptBehaviour::Printing(output));
  script.InstallAt(dir_ / "hardenix.sh");
  // The empty last argument counts too: the record says 6 and ends with an empty field, which must
  // come back as an element of args.
  const std::vector<std::string> args = {"enable",      "true",        "with space",
                                         "'\"$HOME`x`", "line\nbreak", ""};
  auto p = RunScript(args);
  ASSERT_EQ(p->WaitExit(seconds(10)), 0);
  EXPECT_EQ(p->Stdout(), output);
  auto runs = script.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, args);
  EXPECT_EQ(runs[0].stdinTarget, "/dev/null");
  EXPECT_TRUE(runs[0].finished);
}

TEST_F(FakeScriptTest, BackgroundChildOutlivesTheScriptAndHoldsItsOutput) {
  ScriptBehaviour behaviour = ScriptBehaviour::Printing("0");
  behaviour.backgroundChild = true;
  FakeScript script(behaviour);
  script.InstallAt(dir_ / "hardenix.sh");
  auto p = RunScript({"enable"});
  ASSERT_TRUE(script.WaitForFinished(1, seconds(10)));
  auto runs = script.Runs();
  // The script writes its .done file before it starts the child, so a finished run may not have
  // its .bg file yet and the pid needs a wait of its own.
  ASSERT_TRUE(PollUntil(seconds(10), [&] { return script.Runs()[0].backgroundPid.has_value(); }));
  const pid_t child = *script.Runs()[0].backgroundPid;
  // Signal 0 sends nothing and only asks whether the pid exists. A dead process that is not yet
  // reaped still answers, so the poll goes on until it is gone altogether.
  EXPECT_TRUE(PollUntil(seconds(10), [&] { return ::kill(runs[0].pid, 0) != 0; }))
      << "the script itself ends";
  EXPECT_EQ(::kill(child, 0), 0) << "the child lives on";
  // readlink adds no terminator; the zeroed array and the size less one keep the last byte as the
  // end of the string.
  char target[64] = {};
  const std::string out = "/proc/" + std::to_string(child) + "/fd/1";
  ASSERT_GT(::readlink(out.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("pipe:", 0), 0u) << "the child holds the output: " << target;
  // The script learns the child's pid ($!) at the fork, before the child has run setsid: on a
  // loaded machine the old session can still show for a moment. 10 s is the margin for that.
  EXPECT_TRUE(PollUntil(seconds(10), [&] { return ::getsid(child) == child; }))
      << "in a session of its own: " << ::getsid(child) << " for " << child;
  ::kill(child, SIGKILL);
  EXPECT_EQ(p->WaitExit(seconds(10)), 0);
  EXPECT_EQ(p->Stdout(), "0");
}

TEST_F(FakeScriptTest, WritesInTheGivenOrderAndEndsAsTold) {
  // A run that dies by a signal is expected as 128 plus its number, so SIGTERM (15) gives 143 and
  // SIGKILL (9) gives 137.
  struct Case {
    int status, signal, expected;
  };
  FakeScript script;
  script.InstallAt(dir_ / "hardenix.sh");
  for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{0, SIGTERM, 128 + SIGTERM},
                        Case{0, SIGKILL, 128 + SIGKILL}}) {
    ScriptBehaviour behaviour;
    behaviour.writes = {{false, "out1 "}, {true, "err "}, {false, "out2"}};
    behaviour.exitStatus = c.status;
    behaviour.killSignal = c.signal;
    // No new install is needed: the script's text holds only the folder's path, and it looks up
    // the behaviour there on each run.
    script.Set(behaviour);
    auto p = RunScript({"disable"});
    EXPECT_EQ(p->WaitExit(seconds(10)), c.expected);
    EXPECT_EQ(p->Stdout(), "out1 err out2");
  }
  EXPECT_EQ(script.Runs().size(), 4u);
}

TEST_F(FakeScriptTest, HeldRunsWaitUntilReleased) {
  FakeScript script;
  script.InstallAt(dir_ / "hardenix.sh");
  // The hold must be in place before the runs start, or one could pass the gate before the flag
  // exists.
  script.Hold();
  auto first = RunScript({"a"});
  auto second = RunScript({"b"});
  ASSERT_TRUE(script.WaitForRuns(2, seconds(10)));
  for (const auto& run : script.Runs()) EXPECT_FALSE(run.finished);
  EXPECT_TRUE(first->Running());
  // Set comes before Release, since a released run resolves its behaviour at once and could
  // otherwise still print the default "0\n".
  script.Set(ScriptBehaviour::Printing("-1100"));  // applies to the held runs
  script.Release();
  EXPECT_EQ(first->WaitExit(seconds(10)), 0);
  EXPECT_EQ(second->WaitExit(seconds(10)), 0);
  EXPECT_EQ(first->Stdout(), "-1100");
  EXPECT_TRUE(script.WaitForFinished(2, seconds(0)));
}

TEST(FakeScriptSandboxTest, SeesTheSandboxStateFileAtItsFixedPath) {
  SKIP_WITHOUT_NAMESPACES();
  Sandbox box;
  FakeScript script;
  script.InstallIn(box);
  // The host's /etc shows through the overlay, so this run finds no state file only as long as the
  // host has none either.
  auto missing = box.Run({"/bin/bash", FakeScript::kPath, "enable"});
  ASSERT_EQ(missing->WaitExit(seconds(10)), 0) << missing->Stderr();
  box.PutFile("/etc/hardenix/state/Enable", "opening");
  auto present = box.Run({"/bin/bash", FakeScript::kPath, "enable"});
  ASSERT_EQ(present->WaitExit(seconds(10)), 0) << present->Stderr();
  auto runs = script.Runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].stateAtStart, std::nullopt);
  EXPECT_EQ(runs[1].stateAtStart, "opening");
  EXPECT_EQ(present->Stdout(), "0\n");
}

}  // namespace
}  // namespace hardenix::support
