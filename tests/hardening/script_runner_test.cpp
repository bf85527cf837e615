// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the hardening script runner with a real /bin/bash and scripts in a temporary folder:
// result codes, failure forms, log records, arguments byte for byte, the child's surroundings.
#include "hardening/script_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "hardening/paths.h"
#include "tests/hardening/test_util.h"

namespace {

using hardening::testing::LogCapture;
using hardening::testing::LogRecord;
using hardening::testing::ReadFile;
using hardening::testing::TempDir;
using hardening::testing::WriteFile;

// U+FFFD in UTF-8, the character that stands in for a byte that is not valid UTF-8. The
// expectations below count one for each bad byte, so "\xff\xfe" becomes two.
const std::string kReplacement = "\xEF\xBF\xBD";

// Drops file and line of the records, so that the expectations do not depend on where in the
// source a message was logged.
std::vector<std::string> Messages(const std::vector<LogRecord>& records) {
  std::vector<std::string> messages;
  for (const LogRecord& record : records) messages.push_back(record.message);
  return messages;
}

// Runs the script runner on a script that each test writes itself. Script() puts the body where
// paths_.script points, Run() or a direct RunConfigureScript call starts it, and the test then
// compares the result with the captured log and with files the script left in dir_. The shell
// stays the default of Paths unless UseShell() changes it before the run. The order of the members
// matters: quiet_ refers to log_ and gives it back its former output on destruction, so it must be
// declared after log_ and go first.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.stateFile = dir_ / "Enable";
    paths_.script = dir_ / "hardenix.sh";
  }

  void UseShell(const std::string& shell) { paths_.shell = shell; }
  // Replaces the script of an earlier call, so a test may call this once per case.
  void Script(const std::string& body) { WriteFile(dir_ / "hardenix.sh", body, 0700); }
  // The fixed arguments are for tests that do not look at them; with writeState false the run
  // leaves the state file as it is.
  hardening::ScriptResult Run(bool enable = true, bool writeState = false) {
    return hardening::RunConfigureScript(log_, paths_, enable, false, "p1", "p2", "p3", writeState);
  }

  TempDir dir_;
  hardening::Paths paths_;
  hxlog::Log log_;
  LogCapture quiet_{log_};  // keeps the records of tests that do not look at them off stderr
};

// Output and exit status of the script -> error text and log messages of the run.
TEST_F(ScriptRunnerTest, OutcomesGiveExactErrorsAndLogRecords) {
  // No error means success. A code's error text is the message, the whole output and one more
  // newline, so "-300\n" ends in two newlines while "-1000" ends in one. A bad exit status or a
  // signal comes before the lookup: "0" with exit status 1 is still a failure, and its text gets
  // no newline added.
  struct Case {
    std::string name;
    std::string script;
    std::string output;
    std::optional<std::string> error;
    std::vector<std::string> log;
  } cases[] = {
      {"success", "printf '0\\n'", "0\n", std::nullopt, {"error code: 0\n"}},
      {"-300 with newline",
       "echo -300",
       "-300\n",
       "Failed to configure / restore tags and enforce access control :-300\n\n",
       {"error code: -300\n"}},
      {"-1000",
       "printf -- -1000",
       "-1000",
       "Failed to configure / restore user login access control :-1000\n",
       {"error code: -1000"}},
      {"code in no row",
       "printf -- -1001",
       "-1001",
       "error output: -1001\n",
       {"error code: -1001"}},
      {"carriage return stays",
       "printf '0\\r\\n'",
       "0\r\n",
       "error output: 0\r\n\n",
       {"error code: 0\r\n"}},
      {"empty output", "true", "", "error output: \n", {"error code: "}},
      {"abnormal state", "printf 1", "1", "Abnormal running status :1\n", {"error code: 1"}},
      {"exit status 1",
       "printf 0; exit 1",
       "0",
       "exit status 1: 0",
       {"error is: \" exit status 1 \", stderr out is: \" 0 \""}},
      {"killed by a signal",
       "printf partial; kill -KILL $$",
       "partial",
       "signal: Killed: partial",
       {"error is: \" signal: Killed \", stderr out is: \" partial \""}},
      {"stderr counts as output",
       "echo -n -4 >&2; echo 00",
       "-400\n",
       "Configuration / restore security audit failed :-400\n\n",
       {"error code: -400\n"}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the records compared are of this run alone; at the end of the
    // iteration the log goes back to quiet_.
    LogCapture capture(log_);
    Script(c.script);
    const hardening::ScriptResult result = Run();
    EXPECT_EQ(result.output, c.output) << c.name;
    // Success becomes nullopt and the error text is read only on failure, so one comparison covers
    // both kinds of case.
    EXPECT_EQ(result.outcome ? std::nullopt : std::optional(result.outcome.error().text()), c.error)
        << c.name;
    EXPECT_EQ(Messages(capture.Records()), c.log) << c.name;
  }
}

TEST_F(ScriptRunnerTest, ShellThatCannotStartGivesTheSystemErrorText) {
  LogCapture capture(log_);
  // Nothing creates this name in the fresh folder, so starting it fails with ENOENT.
  UseShell(dir_ / "no-such-shell");
  Script("printf 0");
  const hardening::ScriptResult result = Run();
  const std::string failure = "start " + (dir_ / "no-such-shell") + ": No such file or directory";
  ASSERT_FALSE(result.outcome);
  // The output follows the last colon, and here it is empty because no script ran.
  EXPECT_EQ(result.outcome.error().text(), failure + ": ");
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(Messages(capture.Records()),
            std::vector<std::string>{"error is: \" " + failure + " \", stderr out is: \"  \""});
}

TEST(ErrorHandlerTest, EveryCodeGivesItsMessageWithTheWholeOutput) {
  // The last three rows match no code: the lookup compares text, not numbers, so a leading space
  // or a plus sign makes a code unknown.
  const std::pair<std::string, std::string> rows[] = {
      {"1", "Abnormal running status :"},
      {"-100", "Configuration / restore authentication failed :"},
      {"-200", "Configuration / restore of autonomous access control failed :"},
      {"-300", "Failed to configure / restore tags and enforce access control :"},
      {"-400", "Configuration / restore security audit failed :"},
      {"-500", "Failed to configure / restore data integrity :"},
      {"-600", "Failed to configure / restore data confidentiality :"},
      {"-700", "Failed to configure / restore network security :"},
      {"-800", "Configuration / restore run security failed :"},
      {"-900", "Failed to configure / restore resource utilization :"},
      {"-1000", "Failed to configure / restore user login access control :"},
      {"-1100", "Failed to configure / restore trusted metrics :"},
      {" -100", "error output: "},
      {"-1200", "error output: "},
      {"+1", "error output: "},
  };
  hxlog::Log log;
  LogCapture capture(log);
  for (const auto& [code, prefix] : rows) {
    // Newlines are dropped wherever they stand before the lookup, and kept in the message.
    const std::string output = "\n" + code.substr(0, 1) + "\n" + code.substr(1) + "\n";
    const bus::Result<void> outcome = hardening::ScriptOutputResult(log, output);
    ASSERT_FALSE(outcome.has_value()) << code;
    EXPECT_EQ(outcome.error().text(), prefix + output + "\n");
  }
  EXPECT_TRUE(hardening::ScriptOutputResult(log, "\n0\n\n").has_value());
  // One record per call: 15 rows and the success above make 16.
  EXPECT_EQ(capture.Records().size(), std::size(rows) + 1);
}

TEST_F(ScriptRunnerTest, ArgumentsArriveByteForByteAsFiveAfterTheScript) {
  // printf repeats its format for $0 and each argument, ending each with a NUL. An argument can
  // hold newlines but no NUL, so the pieces cannot run together. The final 0 makes the run a
  // success.
  Script("printf '%s\\0' \"$0\" \"$@\" > \"" + (dir_ / "args") + "\"; printf 0");
  // Text that a shell would split, expand or run if it were ever pasted into a command line:
  // spaces, quotes, substitutions, globs and newlines.
  const std::string passwords[] = {
      "pass word with  spaces",
      "quotes ' and \" and `backticks` $HOME $(id) ${x} \\ * ? ; | & > <",
      "new\nlines\n\n -dash\tand tab",
  };
  struct Case {
    bool enable, deleteadm;
    std::string action, flag;
  } cases[] = {{true, false, "enable", "false"}, {false, true, "disable", "true"}};
  for (const Case& c : cases) {
    LogCapture capture(log_);
    const hardening::ScriptResult result = hardening::RunConfigureScript(
        log_, paths_, c.enable, c.deleteadm, passwords[0], passwords[1], passwords[2], false);
    EXPECT_TRUE(result.outcome);
    // The NULs are appended as characters; as the string literal "\0" they would add nothing,
    // since that ends at its first byte.
    const std::string want = (dir_ / "hardenix.sh") + '\0' + c.action + '\0' + c.flag + '\0' +
                             passwords[0] + '\0' + passwords[1] + '\0' + passwords[2] + '\0';
    EXPECT_EQ(ReadFile(dir_ / "args"), want);
    for (const std::string& password : passwords) {
      EXPECT_EQ(capture.Text().find(password), std::string::npos) << "password in the log";
    }
  }
}

TEST_F(ScriptRunnerTest, PasswordsNeverReachTheLogOrTheErrorText) {
  // One script for each failure form: a known code, a bad exit status and death by a signal.
  const char* const failing[] = {"printf -- -500", "printf x; exit 3", "kill -TERM $$"};
  for (const char* script : failing) {
    LogCapture capture(log_);
    Script(script);
    const hardening::ScriptResult result = hardening::RunConfigureScript(
        log_, paths_, true, true, "S3cretSys", "S3cretSecu", "S3cretAud", false);
    ASSERT_FALSE(result.outcome) << script;
    // The three passwords share this beginning, so one search covers them all, even if only the
    // start of one leaked.
    EXPECT_EQ(result.outcome.error().text().find("S3cret"), std::string::npos) << script;
    EXPECT_EQ(capture.Text().find("S3cret"), std::string::npos) << script;
    // An empty log would pass the search above without proving anything.
    EXPECT_FALSE(capture.Text().empty()) << script;
  }
}

TEST_F(ScriptRunnerTest, InterleavedStdoutAndStderrKeepTheirOrder) {
  // The 600 lines alternate between the two streams. Their order survives only if both go into one
  // pipe; read from two pipes, it would be lost.
  Script("for i in $(seq 1 300); do echo out$i; echo err$i >&2; done");
  std::string want;
  for (int i = 1; i <= 300; ++i)
    want += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
  EXPECT_EQ(Run().output, want);
}

TEST_F(ScriptRunnerTest, LargeOutputIsCapturedWhole) {
  // More than a Linux pipe holds by default (64 KiB), so the script would block for good if the
  // runner read only after the exit. tee keeps a copy to compare with. The size must not exceed
  // kOutputCap, or the output would be cut.
  Script("head -c 700000 /dev/urandom | tee \"" + (dir_ / "sent") + "\"");
  const hardening::ScriptResult result = Run();
  EXPECT_EQ(result.output.size(), 700000u);
  EXPECT_EQ(result.output, ReadFile(dir_ / "sent"));
}

TEST_F(ScriptRunnerTest, InvalidUtf8IsRepairedInTheErrorTextOnly) {
  LogCapture capture(log_);
  Script("printf 'bad \\xff\\xfe'; exit 2");
  hardening::ScriptResult result = Run();
  // The result keeps the raw bytes; only the error text has to be valid UTF-8.
  EXPECT_EQ(result.output, "bad \xff\xfe");
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(), "exit status 2: bad " + kReplacement + kReplacement);
  EXPECT_NE(capture.Text().find("bad \xff\xfe"), std::string::npos) << "the log keeps the bytes";

  // The other way to an error text, through the code lookup after exit status 0. 0xC3 opens a
  // two-byte sequence that never gets its second byte, and is replaced once.
  Script("printf 'code \\xc3'");
  result = Run();
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(), "error output: code " + kReplacement + "\n");
}

TEST_F(ScriptRunnerTest, WriteStateMarksTheSwitchBeforeTheRun) {
  struct Case {
    bool enable, writeState;
    std::string seen;
  } cases[] = {{true, true, "opening"}, {false, true, "closing"}, {true, false, "close"}};
  // The script prints the state file as it finds it, so its output shows what was written before
  // it started. A mark made after the run would show as "close".
  Script("cat \"" + (dir_ / "Enable") + "\"");
  for (const Case& c : cases) {
    // Puts the word back, as the case before may have left its mark.
    WriteFile(dir_ / "Enable", "close");
    EXPECT_EQ(Run(c.enable, c.writeState).output, c.seen);
  }
}

// A mark that cannot be written means no run: the script changes nothing unmarked.
TEST_F(ScriptRunnerTest, WriteStateThatFailsRunsNothing) {
  // The parent folder does not exist, so the mark cannot be written.
  paths_.stateFile = dir_ / "no-such-folder/Enable";
  Script("touch \"" + (dir_ / "ran") + "\"; printf 0");
  const hardening::ScriptResult result = Run(true, true);
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text(),
            "Failed to modify the third-level reinforcement state\n");
  EXPECT_EQ(result.output, "");
  // The file the script would have touched first must be absent, which shows that it did not even
  // start.
  EXPECT_NE(::access((dir_ / "ran").c_str(), F_OK), 0);
}

// Output beyond the cap: the head and a note, in the error text and in one log record; a code
// padded with newlines is still found, since the lookup sees the whole output.
TEST_F(ScriptRunnerTest, OutputBeyondTheCapKeepsItsHeadAndSaysSo) {
  // Well past the cap and no multiple of it, so a count in whole caps would not match the total in
  // the note.
  const size_t total = 3 * hardening::kOutputCap + 5;
  const std::string note = "\n[output cut: " + std::to_string(total) + " bytes, only the first " +
                           std::to_string(hardening::kOutputCap) + " kept]\n";
  // In the second case the "0" and total - 1 newlines add up to total. The kept head is the "0"
  // and kOutputCap - 1 newlines, and dropping the newlines leaves the success code.
  struct Case {
    std::string name;
    std::string script;
    std::string head;  // its first kOutputCap bytes
    std::optional<std::string> error;
  } cases[] = {
      {"unknown code", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x",
       std::string(hardening::kOutputCap, 'x'),
       "error output: " + std::string(hardening::kOutputCap, 'x') + note + "\n"},
      {"0 padded with newlines",
       "printf 0; head -c " + std::to_string(total - 1) + " /dev/zero | tr '\\0' '\\n'",
       "0" + std::string(hardening::kOutputCap - 1, '\n'), std::nullopt},
  };
  for (const Case& c : cases) {
    LogCapture capture(log_);
    Script(c.script);
    const hardening::ScriptResult result = Run();
    EXPECT_EQ(result.outputBytes, total) << c.name;
    EXPECT_TRUE(result.OutputCut()) << c.name;
    EXPECT_EQ(result.output, c.head + note) << c.name;
    EXPECT_EQ(result.outcome ? std::nullopt : std::optional(result.outcome.error().text()), c.error)
        << c.name;
    // The log gets the same head and note as the result, not the full output.
    EXPECT_EQ(Messages(capture.Records()), std::vector<std::string>{"error code: " + c.head + note})
        << c.name;
    // A later record only points back to the one above, so the large text is not logged twice.
    EXPECT_EQ(result.OutputForLaterRecord(),
              "[output of " + std::to_string(total) + " bytes, cut; logged once, above]");
  }
}

// The run ends when the script exits, with what it wrote; a background child that keeps the
// output pipe open is neither waited for nor killed.
TEST_F(ScriptRunnerTest, RunEndsWhenTheScriptExitsNotItsBackgroundChild) {
  const std::string pidFile = dir_ / "child";
  // The background sleep inherits the output pipe, so end of file would come only after 60
  // seconds. $! is its process id, written before the script exits and thus there to read after
  // the run.
  Script("sleep 60 & echo $! > \"" + pidFile + "\"; printf 0");
  const auto start = std::chrono::steady_clock::now();
  const hardening::ScriptResult result = Run();
  const auto took = std::chrono::steady_clock::now() - start;
  const pid_t child = std::stoi(ReadFile(pidFile));
  // Signal 0 sends nothing and only tells whether the process exists. It must come before the
  // SIGKILL that clears the child away.
  const bool childAlive = ::kill(child, 0) == 0;
  ::kill(child, SIGKILL);
  EXPECT_TRUE(result.outcome) << result.outcome.error().text();
  EXPECT_EQ(result.output, "0");
  EXPECT_TRUE(childAlive);
  EXPECT_LT(took, std::chrono::seconds(30));  // the child would hold it 60 s
}

// The bits of standard signals (1 to 31) in a /proc status mask; glibc keeps its two internal
// real-time signals to itself.
uint64_t StandardSignals(const std::string& output, const std::string& field) {
  // The line reads field, colon, tab, then 16 hex digits, hence the offset of the name's length
  // plus 2.
  const size_t at = output.find(field + ":\t");
  // All bits set, so that a missing line fails the comparisons with 0 instead of passing them.
  if (at == std::string::npos) return ~0ull;
  // Signal n has bit n - 1: SIGPIPE (13) alone gives 0x1000. The mask keeps bits 0 to 30.
  return std::stoull(output.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7FFFFFFFull;
}

// The child gets /dev/null as input, the daemon's environment and folder, default signal
// handling with nothing blocked (seen by a command the script runs, as bash itself ignores
// SIGQUIT), and no descriptor of the daemon besides its standard three.
TEST_F(ScriptRunnerTest, ChildStartsInACleanInheritedSetting) {
  const int leaked = ::open("/dev/zero", O_RDONLY);  // deliberately without close-on-exec
  // Below 3 it would be one of the standard streams, which the child has anyway, and would prove
  // nothing.
  ASSERT_GE(leaked, 3);
  ::setenv("HARDENIX_TEST_VAR", "inherited", 1);
  // Ignored signals and the blocked mask pass through fork and exec, so with SIGPIPE ignored and
  // SIGTERM blocked here, the child has a default setting only if the runner resets both.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // yes must die of SIGPIPE once head has left, which bash reports as 128 + 13 = 141; with the
  // signal ignored it would get a write error and another status. grep reads its own status, that
  // of a command the script runs.
  Script(
      "echo stdin=$(readlink /proc/$$/fd/0)\n"
      "echo env=$HARDENIX_TEST_VAR pwd=$PWD\n"
      "yes | head -c 1 >/dev/null; echo pipe=${PIPESTATUS[0]}\n"
      "grep -E '^Sig(Blk|Ign)' /proc/self/status\n"
      "for f in /proc/$$/fd/*; do echo fd=${f##*/} $(readlink $f); done\n");
  const hardening::ScriptResult result = Run();

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  // Signals, mask and descriptor are put back before this point, since a failing ASSERT leaves the
  // test at once.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string& out = result.output;
  // Position 0 means that the output starts with exactly these three lines.
  EXPECT_EQ(out.find("stdin=/dev/null\nenv=inherited pwd=" + std::string(cwd) + "\npipe=141\n"), 0u)
      << out;
  EXPECT_EQ(StandardSignals(out, "SigBlk"), 0u) << out;
  EXPECT_EQ(StandardSignals(out, "SigIgn"), 0u) << out;
  EXPECT_EQ(out.find("/dev/zero"), std::string::npos) << out;
  EXPECT_NE(out.find("fd=0 /dev/null\nfd=1 pipe:"), std::string::npos) << out;
}

// With SIGCHLD ignored the kernel reaps the child itself; the run must not pass for a success.
TEST_F(ScriptRunnerTest, ChildThatCannotBeWaitedForIsAFailure) {
  struct sigaction ignore {};
  struct sigaction previous {};
  // Waiting for a child then fails with ECHILD, so its exit status cannot be learned.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  Script("printf 0");
  const hardening::ScriptResult result = Run();
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(result.outcome);
  // The output "0" is a success code, yet it does not count without a known exit status.
  EXPECT_EQ(result.outcome.error().text(), "wait: No child processes: 0");
}

// A child that closes its output early and keeps running cannot harm the reading daemon.
TEST_F(ScriptRunnerTest, ChildClosingItsOutputEarlyIsJustEmptyOutput) {
  // Both ends of the output close 0.2 s before the exit, so end of file on the pipe is not yet the
  // end of the child.
  Script("exec >&- 2>&-; sleep 0.2; exit 0");
  const hardening::ScriptResult result = Run();
  EXPECT_EQ(result.output, "");
  ASSERT_FALSE(result.outcome);
  // The exit status 0 was still collected after the wait, so the empty output goes to the code
  // lookup and matches none.
  EXPECT_EQ(result.outcome.error().text(), "error output: \n");
}

}  // namespace
