// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the child-process helper: output capture, line matching, exit statuses, signals.
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

using std::chrono::seconds;

std::unique_ptr<Process> Shell(const std::string& script) {
  return Process::StartOrDie({{"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"}, {}});
}

TEST(ProcessTest, CapturesBothStreamsAndTheExitStatus) {
  auto p = Shell("echo dbus success; echo oops >&2; exit 3");
  EXPECT_TRUE(p->WaitForLine("dbus success", seconds(10)));
  // WaitExit also gives the streams up to 2 s to close after the exit, so the exact comparisons
  // below do not race with the drain threads.
  EXPECT_EQ(p->WaitExit(seconds(10)), 3);
  EXPECT_EQ(p->Stdout(), "dbus success\n");
  EXPECT_EQ(p->Stderr(), "oops\n");
  EXPECT_FALSE(p->Running());
  EXPECT_FALSE(p->Signal(SIGTERM));
}

TEST(ProcessTest, LineMatchesOnlyWholeLines) {
  // Three near misses for the line "dbus success": more text after it, text before it, and no
  // closing newline. HasLine looks for "dbus success\n" at the start or right after a newline.
  auto p = Shell("echo 'dbus successful'; echo 'not dbus success'; printf 'dbus success'");
  ASSERT_EQ(p->WaitExit(seconds(10)), 0);
  EXPECT_FALSE(p->WaitForLine("dbus success", seconds(0)));
  EXPECT_TRUE(p->WaitForOutput("dbus success", seconds(0)));
  EXPECT_TRUE(p->WaitForLine("not dbus success", seconds(0)));
}

TEST(ProcessTest, DrainsLargeOutputWithoutBlockingTheChild) {
  // Both amounts exceed a pipe's usual 64 KiB, so without the drain threads head would block and
  // the child would never exit.
  auto p = Shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
  ASSERT_EQ(p->WaitExit(seconds(30)), 0);
  EXPECT_EQ(p->Stdout().size(), 1000000u);
  EXPECT_EQ(p->Stderr().size(), 300000u);
}

TEST(ProcessTest, ReportsSignalsAsStatusAbove128) {
  // exec replaces the shell, so the signal reaches sleep itself and no grandchild is left holding
  // the pipes. SIGTERM is 15, which gives 143.
  auto p = Shell("echo ready; exec sleep 30");
  ASSERT_TRUE(p->WaitForLine("ready", seconds(10)));
  EXPECT_TRUE(p->Running());
  EXPECT_TRUE(p->Signal(SIGTERM));
  EXPECT_EQ(p->WaitExit(seconds(10)), 128 + SIGTERM);
}

TEST(ProcessTest, GivesTheChildExactlyTheGivenEnvironment) {
  auto p = Process::StartOrDie({{"/usr/bin/env"}, {"A=1", "B=two words"}, {}});
  ASSERT_EQ(p->WaitExit(seconds(10)), 0);
  EXPECT_EQ(p->Stdout(), "A=1\nB=two words\n");
}

TEST(ProcessTest, StartFailuresNameTheFailedStep) {
  std::string error;
  EXPECT_EQ(Process::Start({{"/nonexistent/program"}, {}, {}}, &error), nullptr);
  EXPECT_EQ(error, "exec: No such file or directory");
  // The hook runs in the forked child; its step name and errno travel back through the error pipe
  // and Start joins them into one message.
  Process::Options options{{"/bin/true"}, {}, [] {
                             errno = EPERM;
                             return "set-up step";
                           }};
  EXPECT_EQ(Process::Start(options, &error), nullptr);
  EXPECT_EQ(error, "set-up step: Operation not permitted");
}

// A compiled program in a folder only root can enter runs as another user all the same (it is
// opened before the switch), with the standard input it was given; a script there does not, as
// its interpreter opens it by path as that user.
TEST(ProcessTest, RunsProgramsFromAPrivateFolderAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  TempDir dir("hardenix-private-", 0700);
  std::filesystem::copy_file("/usr/bin/id", dir / "id");
  std::filesystem::copy_file("/usr/bin/cat", dir / "cat");
  WriteFile(dir / "script", "#!/bin/sh\necho script\n", 0755);
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(write(input[1], "typed\n", 6), 6);
  // cat reads until end of file, which comes only when every write end is closed; the six bytes
  // already wait in the pipe.
  close(input[1]);
  struct Case {
    std::vector<std::string> argv;
    int stdinFd;
    std::string output;  // or, for a child that does not start, the error
  };
  // The first two are opened before the switch to 65534. The script is executed by path after it,
  // and the 0700 folder then refuses the search, hence the error.
  const Case cases[] = {{{dir / "id", "-u"}, -1, "65534\n"},
                        {{dir / "cat"}, input[0], "typed\n"},
                        {{dir / "script"}, -1, "exec: Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    Process::Options options{c.argv, {}, {}};
    options.user = User{65534, 65534};
    options.stdinFd = c.stdinFd;
    std::string error;
    auto p = Process::Start(options, &error);
    if (!p) {
      EXPECT_EQ(error, c.output);
      continue;
    }
    EXPECT_EQ(p->WaitExit(seconds(10)), 0) << p->Stderr();
    EXPECT_EQ(p->Stdout(), c.output);
  }
  // Start leaves the caller's descriptor open, so it is closed here.
  close(input[0]);
}

}  // namespace
}  // namespace hardenix::support
