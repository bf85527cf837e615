// SPDX-License-Identifier: LGPL-2.1-or-later
// The Enable workflow against the daemon binary: the state and outcome tables with their log
// records, Receipt signals and replies; the waits and timeouts; refused and non-root callers;
// concurrent calls; and the passwords' way to the script.
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/caller.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

constexpr char kEntry[] = "into enable, start timer";
constexpr char kEnd[] = "end timer";
constexpr char kEmitted[] = "Emit Signal finish , ret:  <nil>  result:  true";
constexpr char kStatusError[] = "Failed to get enhances status\n";

std::string Waiting(const std::string& state) {
  return "The state of Level Protection Three is  " + state + " , wait for 1 second";
}
std::string TimedOut(const std::string& state) {
  return "The state of Level Protection Three is still  " + state + " , timeout";
}
// The records of a run that succeeded and wrote `target`.
Strings Switched(const std::string& output, const std::string& target) {
  return {"error code: " + output, "Start to Modify status to  " + target + " !",
          "Modify status to  " + target + "  success!", kEmitted};
}
Strings Concat(std::initializer_list<Strings> parts) {
  Strings all;
  for (const Strings& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Every process's /proc/<pid>/<file> that holds one of `secrets`, as "<pid>: <content>".
std::vector<std::string> ProcFilesHolding(const std::string& file, const Strings& secrets) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string content = support::ReadFile(entry.path() / file);
    for (const std::string& secret : secrets) {
      if (content.find(secret) != std::string::npos) {
        found.push_back(entry.path().filename().string() + ": " + content);
      }
    }
  }
  return found;
}

// Run as nobody: 0 when no command line holds a secret (args) and the script's command line
// was seen, 1 with the lines that hold one, 2 when the script's was not seen.
const support::ChildTask kScanCommandLines(
    "e2e.ScanCommandLines", [](const support::ChildArgs& args) {
      const std::vector<std::string> holding = ProcFilesHolding("cmdline", args);
      if (!holding.empty()) return support::CallerResult{1, holding.front()};
      const std::vector<std::string> script =
          ProcFilesHolding("cmdline", {"/etc/hardenix/script/"});
      if (script.empty()) return support::CallerResult{2, "no command line of the script"};
      return support::CallerResult{0, script.front()};
    });

class EnableTest : public DaemonTest {
 protected:
  // Runs one Enable and checks everything it left behind against the expectations.
  struct Expect {
    Strings log;                       // the call's records, in order
    std::optional<std::string> state;  // the state file afterwards; nullopt: missing
    std::string error;                 // "" for the empty reply
    int receipts = 0;
    int runs = 0;
  };
  void CheckEnable(bool enable, const Expect& want) {
    const size_t logBefore = Log().size();
    const int receiptsBefore = Receipts();
    const size_t runsBefore = script_.Runs().size();
    Answer a = Enable(enable);
    if (want.error.empty()) {
      EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
      EXPECT_TRUE(a.out.empty());
    } else {
      EXPECT_EQ(a.errorName, kUnnamed);
      EXPECT_EQ(a.errorText, want.error);
    }
    EXPECT_EQ(LogMessagesSince(logBefore), want.log);
    if (want.state) {
      EXPECT_EQ(State(), *want.state);
    } else {
      EXPECT_FALSE(box_.Exists(kStateFile));
    }
    EXPECT_EQ(Receipts() - receiptsBefore, want.receipts);
    EXPECT_EQ(MalformedReceipts(), 0);
    EXPECT_EQ(script_.Runs().size() - runsBefore, static_cast<size_t>(want.runs));
  }
  // Enable on its own thread, for calls that overlap.
  std::future<Answer> EnableAsync(bool enable) {
    return std::async(std::launch::async, [this, enable] { return Enable(enable); });
  }
};

TEST_F(EnableTest, StateAndOutcomeTables) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  struct Row {
    std::string name;
    std::optional<std::string> before;  // nullopt: no state file
    bool enable;
    std::string output;  // what the script prints (exit status 0)
    Expect want;
  };
  const Row rows[] = {
      {"enable from close runs and opens",
       "close",
       true,
       "0\n",
       {Concat({{kEntry}, Switched("0\n", "open"), {kEnd}}), "open", "", 1, 1}},
      {"disable from open runs and closes",
       "open",
       false,
       "0\n",
       {Concat({{kEntry}, Switched("0\n", "close"), {kEnd}}), "close", "", 1, 1}},
      {"enable when open changes nothing",
       "open",
       true,
       "0\n",
       {{kEntry, "The state of Level Protection Three is unchanged:  open", kEmitted, kEnd},
        "open",
        "",
        1,
        0}},
      {"disable when closed changes nothing",
       "close",
       false,
       "0\n",
       {{kEntry, "The state of Level Protection Three is unchanged:  close", kEmitted, kEnd},
        "close",
        "",
        1,
        0}},
      {"failure code restores the state read",
       "close",
       true,
       "-400",
       {{kEntry, "error code: -400", "RunConfigureScript fail, script output: -400", kEnd},
        "close",
        "Configuration / restore security audit failed :-400\n",
        0,
        1}},
      {"failure code of a disable restores open",
       "open",
       false,
       "-400",
       {{kEntry, "error code: -400", "RunConfigureScript fail, script output: -400", kEnd},
        "open",
        "Configuration / restore security audit failed :-400\n",
        0,
        1}},
      {"exactly 1 leaves the in-progress state",
       "close",
       true,
       "1",
       {{kEntry, "error code: 1", "RunConfigureScript fail: Abnormal running status", kEnd},
        "opening",
        "Abnormal running status :1\n",
        0,
        1}},
      {"1 and a newline restores the state read",
       "close",
       true,
       "1\n",
       {{kEntry, "error code: 1\n", "RunConfigureScript fail, script output: 1\n", kEnd},
        "close",
        "Abnormal running status :1\n\n",
        0,
        1}},
      {"missing state file",
       std::nullopt,
       true,
       "0\n",
       {{kEntry, "Error: Failed to get enhances status", kEnd}, std::nullopt, kStatusError, 0, 0}},
      {"invalid state word",
       "Open",
       false,
       "0\n",
       {{kEntry, "Error: Failed to get enhances status", kEnd}, "Open", kStatusError, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) {
      WriteState(*row.before);
    } else {
      RemoveInside(kStateFile);
    }
    script_.Set(support::ScriptBehaviour::Printing(row.output));
    CheckEnable(row.enable, row.want);
  }
  // Every run got the request's words and found the in-progress state already written.
  for (const support::ScriptRun& run : script_.Runs()) {
    ASSERT_EQ(run.args.size(), 5u);
    const bool enabling = run.args[0] == "enable";
    EXPECT_EQ(run.args[0], enabling ? "enable" : "disable");
    EXPECT_EQ(Strings(run.args.begin() + 1, run.args.end()),
              (Strings{"false", "sys-pw", "secu-pw", "aud-pw"}));
    EXPECT_EQ(run.stateAtStart, enabling ? "opening" : "closing");
    EXPECT_EQ(run.stdinTarget, "/dev/null");
  }
}

TEST_F(EnableTest, OwnDirectionStillInProgressIsTakenOverAfterThreeWaits) {
  box_.PutFile(kStateFile, "closing");
  StartDaemon();
  CheckEnable(false, {Concat({{kEntry, Waiting("closing"), Waiting("closing"), Waiting("closing"),
                               TimedOut("closing")},
                              Switched("0\n", "close"),
                              {kEnd}}),
                      "close", "", 1, 1});
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].stateAtStart, "closing");
}

TEST_F(EnableTest, OppositeDirectionInProgressTimesOut) {
  box_.PutFile(kStateFile, "closing");
  StartDaemon();
  CheckEnable(true, {{kEntry, Waiting("closing"), Waiting("closing"), Waiting("closing"),
                      TimedOut("closing"), kEnd},
                     "closing",
                     "The state of Level Protection Three is still closing, timeout\n",
                     0,
                     0});
}

TEST_F(EnableTest, SwitchFinishedByAnotherWhileWaitingSucceedsWithoutRun) {
  box_.PutFile(kStateFile, "opening");
  StartDaemon();
  auto call = EnableAsync(true);
  ASSERT_TRUE(WaitForLogMessage(Waiting("opening"), seconds(10)));
  WriteState("open");  // the other switch ends
  Answer a = call.get();
  EXPECT_TRUE(a.ok()) << a.errorText;
  // One wait record, or two when the daemon read again before the write landed.
  const Strings log = LogMessagesSince(1);
  ASSERT_TRUE(log.size() == 5 || log.size() == 6) << log.size();
  Strings want = {kEntry};
  want.insert(want.end(), log.size() - 4, Waiting("opening"));
  want.insert(want.end(), {"The state of Level Protection Three is successfully changed:  open",
                           kEmitted, kEnd});
  EXPECT_EQ(log, want);
  EXPECT_EQ(Receipts(), 1);
  EXPECT_TRUE(script_.Runs().empty());
}

TEST_F(EnableTest, RefusedCallerGetsTheErrorAndNothingIsReadOrChanged) {
  StartDaemon();
  using FakeAnswer = support::FakeAuthority::Answer;
  struct Row {
    FakeAnswer answer;
    std::optional<std::string> state;  // a missing or invalid file would log if it were read
  };
  const Row rows[] = {{FakeAnswer::kNotAuthorized, "close"},
                      {FakeAnswer::kChallenge, std::nullopt},
                      {FakeAnswer::kError, "Open"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.answer));
    authority_->SetAnswer(row.answer);
    if (row.state) {
      WriteState(*row.state);
    } else {
      RemoveInside(kStateFile);
    }
    CheckEnable(true, {{kEntry, "Error: polkit authorization failed", kEnd},
                       row.state,
                       "polkit authorization failed\n",
                       0,
                       0});
  }
}

TEST_F(EnableTest, AuthorityIsAskedAboutTheCallerExactly) {
  box_.PutFile(kStateFile, "open");
  StartDaemon();
  ASSERT_TRUE(Enable(true).ok());
  auto requests = authority_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const support::AuthorityRequest& q = requests[0];
  EXPECT_EQ(q.signature, "(sa{sv})sa{ss}us");
  EXPECT_EQ(q.subjectKind, "system-bus-name");
  const std::map<std::string, support::AuthorityRequest::Value> subject = {
      {"name", {"s", client_->UniqueName()}}};
  EXPECT_EQ(q.subjectDetails, subject);
  EXPECT_EQ(q.actionId, "com.velmor.daemon.Hardenix");
  EXPECT_TRUE(q.details.empty());
  EXPECT_EQ(q.flags, 1u);
  EXPECT_EQ(q.cancellationId, "");
}

TEST_F(EnableTest, AuthorisedCallerWhoIsNotRootIsWarnedAbout) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  support::CallerResult r = CallAsNobody("Enable", EnableArgs(true));
  ASSERT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(LogMessagesSince(1),
            Concat({{kEntry, "Warning: Unprivileged user not authorized to call this method "},
                    Switched("0\n", "open"),
                    {kEnd}}));
  EXPECT_EQ(State(), "open");
}

TEST_F(EnableTest, StatusIsAnsweredWhileEnableRunsASlowScript) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  script_.Hold();
  auto call = EnableAsync(true);
  ASSERT_TRUE(script_.WaitForRuns(1, seconds(20)));
  Answer status = Call("Status");
  EXPECT_EQ(status.Str(0), "opening") << status.errorText;
  script_.Release();
  EXPECT_TRUE(call.get().ok());
  EXPECT_EQ(State(), "open");
}

// Timing: the second call reads the state again 1 s and 2 s after its first wait record and
// takes the run over at 3 s, so the first run must have ended and written "open" within 2 s of
// that record. The test releases the run as soon as it sees the record (20 ms polls) and a
// released fake script ends within about 50 ms (it starts no process but its one output
// write), which leaves more than a second and a half for a loaded machine.
TEST_F(EnableTest, SecondEnableWaitsForTheRunningSwitchInsteadOfRunningAgain) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  script_.Hold();
  auto first = EnableAsync(true);
  ASSERT_TRUE(script_.WaitForRuns(1, seconds(20)));
  auto second = EnableAsync(true);
  ASSERT_TRUE(WaitForLogMessage(Waiting("opening"), seconds(20)));
  script_.Release();
  Answer a = first.get(), b = second.get();
  EXPECT_TRUE(a.ok()) << a.errorText;
  EXPECT_TRUE(b.ok()) << b.errorText;
  EXPECT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(Receipts(), 2);
  EXPECT_EQ(State(), "open");
  EXPECT_TRUE(WaitForLogMessage(
      "The state of Level Protection Three is successfully changed:  open", seconds(1)));
}

TEST_F(EnableTest, EnablesArrivingTogetherRunTheScriptOnce) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  // The authority answers them all at about the same moment, so they read the state together.
  authority_->SetDelay(std::chrono::milliseconds(500));
  constexpr int kCalls = 16;
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(EnableAsync(true));
  for (auto& call : calls) {
    Answer a = call.get();
    EXPECT_TRUE(a.ok()) << a.errorText;
  }
  EXPECT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(Receipts(), kCalls);
  EXPECT_EQ(State(), "open");
}

TEST_F(EnableTest, FiftyConcurrentEnableAndStatusCallsAllGetTheirReply) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  constexpr int kCalls = 50;
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < kCalls; ++i) {
    const bool isEnable = i % 2 == 0;
    const bool on = i % 4 == 0;
    calls.push_back(std::async(std::launch::async, [this, isEnable, on] {
      return isEnable ? Enable(on) : Call("Status");
    }));
  }
  int succeeded = 0;
  for (int i = 0; i < kCalls; ++i) {
    Answer a = calls[i].get();
    if (i % 2 == 1) {
      EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
      EXPECT_TRUE(a.Str(0) == "open" || a.Str(0) == "close" || a.Str(0) == "opening" ||
                  a.Str(0) == "closing")
          << a.Str(0);
    } else if (a.ok()) {
      ++succeeded;
    } else {
      // Only the timeout of a switch that stayed in progress the other way may refuse one.
      EXPECT_EQ(a.errorName, kUnnamed);
      EXPECT_EQ(a.errorText.rfind("The state of Level Protection Three is still ", 0), 0u)
          << a.errorText;
    }
  }
  EXPECT_EQ(Receipts(), succeeded);
  const Strings log = LogMessagesSince(0);
  EXPECT_EQ(std::count(log.begin(), log.end(), kEntry), kCalls / 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), kEnd), kCalls / 2);
  EXPECT_TRUE(State() == "open" || State() == "close") << State();
}

TEST_F(EnableTest, PasswordsReachTheScriptUnchangedAndNeverTheLog) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  const std::string sysadm = "two words";
  const std::string secuadm = "q\"u'o`te\\";
  const std::string audadm = "$HOME $(id) ${x}\nsecond line";
  Answer a = Call("Enable", EnableArgs(true, true, sysadm, secuadm, audadm));
  ASSERT_TRUE(a.ok()) << a.errorText;
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args, (Strings{"enable", "true", sysadm, secuadm, audadm}));
  const std::string log = box_.ReadFile(kLogFile);
  for (const std::string& secret : {sysadm, secuadm, audadm, std::string("two words"),
                                    std::string("u'o`te"), std::string("second line")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// During a run every user can read every command line (/proc/PID/cmdline): none holds a
// password; no environment holds one either. The script still gets them byte for byte.
TEST_F(EnableTest, PasswordsAreOnNoCommandLineAndInNoEnvironmentDuringARun) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  const std::string nonce = std::to_string(::getpid());
  const Strings secrets = {"sys-" + nonce + "-a", "secu-" + nonce + "-b", "aud-" + nonce + "-c"};
  const Strings passwords = {" " + secrets[0] + " two words ", "q\"u'o`te\\ " + secrets[1],
                             "$HOME $(id)\n" + secrets[2] + "\n"};
  script_.Hold();
  auto call = std::async(std::launch::async, [&] {
    return Call("Enable", EnableArgs(true, false, passwords[0], passwords[1], passwords[2]));
  });
  ASSERT_TRUE(script_.WaitForRuns(1, seconds(20)));
  const support::CallerResult scan = support::RunAsNobody(kScanCommandLines, secrets);
  EXPECT_EQ(scan.code, 0) << scan.text;
  EXPECT_EQ(ProcFilesHolding("environ", secrets), std::vector<std::string>{});
  script_.Release();
  Answer a = call.get();
  EXPECT_TRUE(a.ok()) << a.errorText;
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args,
            (Strings{"enable", "false", passwords[0], passwords[1], passwords[2]}));
}

// Passwords up to 64 KiB each reach the script as before; a longer one is refused with a clear
// error before anything is asked, read or run, and the log never holds it.
TEST_F(EnableTest, PasswordsBeyondSixtyFourKiBAreRefusedWithNothingRun) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  const std::string longest(64 * 1024, 'L');
  const std::string tooLong = std::string(64 * 1024, 'T') + "!";
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    std::vector<std::string> passwords(3, "pw");
    passwords[which] = tooLong;
    const size_t logBefore = Log().size();
    Answer a = Call("Enable", EnableArgs(true, false, passwords[0], passwords[1], passwords[2]));
    EXPECT_EQ(a.errorName, kUnnamed);
    EXPECT_EQ(a.errorText, "Password too long: each of the three may hold at most 65536 bytes\n");
    EXPECT_EQ(LogMessagesSince(logBefore), Strings{"Error: password too long"});
  }
  EXPECT_TRUE(authority_->Requests().empty());
  EXPECT_TRUE(script_.Runs().empty());
  EXPECT_EQ(State(), "close");
  EXPECT_EQ(box_.ReadFile(kLogFile).find("TTTT"), std::string::npos);

  Answer a = Call("Enable", EnableArgs(true, false, longest, longest, longest));
  ASSERT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args, (Strings{"enable", "false", longest, longest, longest}));
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(box_.ReadFile(kLogFile).find("LLLL"), std::string::npos);
}

}  // namespace
}  // namespace hardenix::e2e
