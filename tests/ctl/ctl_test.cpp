// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenixctl against the real daemon: every subcommand's output, errors and exit status, the
// passwords from standard input and from a terminal, and the Receipt monitor.
#include <fcntl.h>
#include <pty.h>
#include <selinux/selinux.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/polkitd.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

using namespace hardenix;

namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

constexpr char kCtl[] = HARDENIX_CTL_PATH;
constexpr auto kWait = seconds(60);
constexpr char kJournalRemote[] = "/lib/systemd/systemd-journal-remote";

constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:root_t:s0\",2=\"system_u:object_r:def_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:removable_t:s0\"\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

const std::string kBadStateSentence =
    "The state file /etc/hardenix/state/Enable is missing, or it does not hold exactly one of "
    "open, close, opening and closing.";

const Strings kPrompts = {"System administrator password: ", "Security administrator password: ",
                          "Audit administrator password: "};

// What the terminal has shown since the last read, without waiting.
std::string ReadAvailable(int master) {
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buf[256];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, size_t(n));
  return shown;
}

// Types each password on the terminal once its prompt has appeared (the echo is off by then).
void TypePasswords(support::Process& ctl, int master, const Strings& passwords) {
  for (size_t i = 0; i < kPrompts.size(); ++i) {
    ASSERT_TRUE(ctl.WaitForErrors(kPrompts[i], kWait)) << ctl.Stderr();
    const std::string line = passwords[i] + "\n";
    ASSERT_EQ(write(master, line.data(), line.size()), ssize_t(line.size()));
  }
}

// How hardenixctl is started: its standard input and its user.
struct Child {
  int stdinFd = -1;
  bool asNobody = false;
  std::string busAddress = "";  // DBUS_SYSTEM_BUS_ADDRESS when not the test's bus
};

class CtlTest : public e2e::DaemonTest {
 protected:
  std::vector<std::string> Env(const std::string& busAddress = "") const {
    std::vector<std::string> env = {
        "DBUS_SYSTEM_BUS_ADDRESS=" + (busAddress.empty() ? bus_->Address() : busAddress),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
    for (auto& entry : support::TsanOptions()) env.push_back(std::move(entry));
    return env;
  }

  std::unique_ptr<support::Process> Start(const Strings& args, Child child = {}) {
    support::Process::Options options;
    options.argv = {kCtl};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = Env(child.busAddress);
    options.stdinFd = child.stdinFd;
    if (child.asNobody) options.user = support::User{support::kNobodyUid, support::kNobodyGid};
    return support::Process::StartOrDie(std::move(options));
  }

  static Outcome Finish(support::Process& ctl) {
    Outcome o;
    o.status = ctl.WaitExit(kWait).value_or(-1);
    o.out = ctl.Stdout();
    o.err = ctl.Stderr();
    return o;
  }

  // Runs hardenixctl to its end with `input` on a pipe as its standard input.
  Outcome Run(const Strings& args, const std::string& input = "", bool asNobody = false) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    EXPECT_EQ(write(pipeFds[1], input.data(), input.size()), ssize_t(input.size()));
    close(pipeFds[1]);
    auto ctl = Start(args, {.stdinFd = pipeFds[0], .asNobody = asNobody});
    close(pipeFds[0]);
    return Finish(*ctl);
  }

  // The daemon's log, searched for secrets.
  std::string Log() const { return box_.ReadFile(e2e::kLogFile); }

  // Writes journal entries, given in the journal's export format (fields one per line, an
  // empty line after each entry), into a journal file in journal_ as journald would have.
  void WriteJournal(const std::string& entries) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    ASSERT_EQ(write(pipeFds[1], entries.data(), entries.size()), ssize_t(entries.size()));
    close(pipeFds[1]);
    support::Process::Options options;
    options.argv = {kJournalRemote, "-o", journal_.Path() + "/system.journal", "-"};
    options.stdinFd = pipeFds[0];
    auto writer = support::Process::StartOrDie(std::move(options));
    close(pipeFds[0]);
    ASSERT_EQ(writer->WaitExit(kWait), 0) << writer->Stderr();
  }

  // Starts hardenixctl through `start` (given its standard input) and hands it `input` only
  // once its own question has reached the authority; `arrange` then changes how the authority
  // answers the questions after it (the daemon's, made with the passwords).
  std::unique_ptr<support::Process> StartArrangingTheDaemonsCheck(
      const std::function<std::unique_ptr<support::Process>(int stdinFd)>& start,
      const std::string& input, const std::function<void()>& arrange) {
    int pipeFds[2];
    EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const size_t asked = authority_->Requests().size();
    auto ctl = start(pipeFds[0]);
    close(pipeFds[0]);
    EXPECT_TRUE(authority_->WaitForRequests(asked + 1, kWait)) << ctl->Stderr();
    arrange();
    EXPECT_EQ(write(pipeFds[1], input.data(), input.size()), ssize_t(input.size()));
    close(pipeFds[1]);
    return ctl;
  }

  // The same for a plain run to its end.
  Outcome RunArrangingTheDaemonsCheck(const Strings& args, const std::string& input,
                                      const std::function<void()>& arrange) {
    return Finish(*StartArrangingTheDaemonsCheck(
        [&](int stdinFd) { return Start(args, {.stdinFd = stdinFd}); }, input, arrange));
  }

  // The journal directory option of hardenixctl, for journal_.
  Strings Journal() const { return {"-D", journal_.Path()}; }

  support::TempDir journal_{"hardenix-journal-"};
};

// Status's lines for a running daemon.
std::string StatusText(const std::string& hardening, const std::string& state,
                       const std::string& lastSwitch) {
  return "   Hardening: " + hardening + "\n       State: " + state +
         "\n Last switch: " + lastSwitch +
         "\n      Daemon: running\n      Script: /etc/hardenix/script/hardenix.sh\n"
         "  Label file: /etc/hardenix/label/Labels\n";
}

// A journal entry in export format, at `usec` on the realtime clock.
std::string JournalEntry(uint64_t usec, const Strings& fields) {
  std::string entry = "__REALTIME_TIMESTAMP=" + std::to_string(usec) +
                      "\n__MONOTONIC_TIMESTAMP=" + std::to_string(usec / 1000) +
                      "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n";
  for (const std::string& field : fields) entry += field + "\n";
  return entry + "\n";
}

const std::string kNoJournal = "unknown (no journal files are readable)";

// The same expectations apply to the outcome of every run.
void ExpectOutcome(const Outcome& got, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(got.status, status) << got.err;
  EXPECT_EQ(got.out, out);
  EXPECT_EQ(got.err, err);
}

TEST_F(CtlTest, StatusPrintsTheStateOrTheDaemonsError) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  struct Case {
    std::string state;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"close", 0, StatusText("off", "close", kNoJournal), ""},
      {"opening", 0, StatusText("switching on", "opening", kNoJournal), ""},
      {"closing", 0, StatusText("switching off", "closing", kNoJournal), ""},
      {"open", 0, StatusText("on", "open", kNoJournal), ""},
      {"open\n", 1, "", "Failed to read the hardening state: " + kBadStateSentence + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    WriteState(c.state);
    Strings args = Journal();
    args.push_back("status");
    ExpectOutcome(Run(args), c.status, c.out, c.err);
  }
  // No command at all is the status.
  WriteState("close");
  ExpectOutcome(Run(Journal()), 0, StatusText("off", "close", kNoJournal), "");
}

TEST_F(CtlTest, StatusWithoutTheDaemonFailsWithTheBussError) {
  Outcome o = Run({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Failed to read the hardening state: ")) << o.err;
  EXPECT_GT(o.err.size(), std::string("Failed to read the hardening state: \n").size());
}

TEST_F(CtlTest, EnableAndDisableHandThePasswordsFromStandardInputToTheScriptOnly) {
  // Spaces, quotes, a leading dash and shell syntax must arrive as they are, one each.
  const Strings passwords = {"sys pass word", "-secu\"'$(id)", "aud\\t;*"};
  const std::string input = passwords[0] + "\n" + passwords[1] + "\n" + passwords[2] + "\n";
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  struct Case {
    Strings args;
    Strings scriptWords;  // the action and deleteadm words
    std::string state;    // afterwards
  };
  const Case cases[] = {
      {{"enable"}, {"enable", "false"}, "open"},
      {{"disable", "--delete-admins"}, {"disable", "true"}, "close"},
      {{"-d", "enable"}, {"enable", "true"}, "open"},
      {{"disable"}, {"disable", "false"}, "close"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args[0] + " #" + std::to_string(i));
    ExpectOutcome(Run(c.args, input), 0, "", "");
    ASSERT_EQ(script_.Runs().size(), i + 1);
    Strings want = c.scriptWords;
    want.insert(want.end(), passwords.begin(), passwords.end());
    EXPECT_EQ(script_.Runs()[i].args, want);
    EXPECT_EQ(State(), c.state);
  }
  const std::string log = Log();
  for (const std::string& p : passwords) EXPECT_EQ(log.find(p), std::string::npos) << p;
}

TEST_F(CtlTest, EnableFailsWithoutThreePasswordLinesAndCallsNothing) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  const std::string tooFew = "expected three passwords on standard input, one per line";
  const std::string tooMany =
      "standard input holds more than three lines, but exactly three passwords are read, one "
      "per line";
  const struct {
    std::string input, why;
  } cases[] = {
      {"", tooFew},
      {"one\n", tooFew},
      {"one\ntwo\n", tooFew},
      {"\ntwo\nthree\n", "the system administrator password is empty"},
      {"one\n\nthree\n", "the security administrator password is empty"},
      {"one\ntwo\n\n", "the audit administrator password is empty"},
      {"one\ntwo\nthree\nfour\n", tooMany},
      {"one\ntwo\nthree\n\n", tooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ExpectOutcome(Run({"enable"}, c.input), 1, "",
                  "Failed to read the passwords: " + c.why + "; nothing was sent\n");
  }
  // Each run asked the authority about itself, and none reached the daemon's Enable.
  EXPECT_EQ(authority_->Requests().size(), std::size(cases));
  EXPECT_TRUE(script_.Runs().empty());
  // A last line without its newline still counts.
  ExpectOutcome(Run({"enable"}, "one\ntwo\nthree"), 0, "", "");
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args, (Strings{"enable", "false", "one", "two", "three"}));
}

TEST_F(CtlTest, EnableRefusedOrFailedPrintsTheDaemonsErrorAndNoSecret) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  Outcome refused = Run({"enable"}, "secret-a\nsecret-b\nsecret-c\n");
  ExpectOutcome(refused, 1, "",
                "Failed to enable the hardening: You are not allowed to switch the hardening, or "
                "the authentication was cancelled.\n");
  EXPECT_TRUE(script_.Runs().empty());

  authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  script_.Set(support::ScriptBehaviour::Printing("1"));
  Outcome failed = Run({"enable"}, "secret-a\nsecret-b\nsecret-c\n");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("Failed to enable the hardening: ")) << failed.err;
  EXPECT_EQ(failed.err.find("secret-"), std::string::npos) << failed.err;
  EXPECT_EQ(Log().find("secret-"), std::string::npos);
}

TEST_F(CtlTest, EnableFromATerminalPromptsWithoutEchoingThePasswords) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto ctl = Start({"enable", "--no-ask-password"}, {.stdinFd = slave});
  close(slave);
  TypePasswords(*ctl, master, {"tty-sys", "tty-secu", "tty-aud"});
  Outcome o = Finish(*ctl);
  ExpectOutcome(o, 0, "", kPrompts[0] + kPrompts[1] + kPrompts[2]);
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args, (Strings{"enable", "false", "tty-sys", "tty-secu", "tty-aud"}));
  // What the terminal showed: the line ends only.
  EXPECT_EQ(ReadAvailable(master), "\r\n\r\n\r\n");
  close(master);
}

TEST_F(CtlTest, GetLabelPrintsTheMountOptionsOrTheDaemonsError) {
  box_.PutFile(e2e::kLabelFile, kLabels);
  StartDaemon();
  struct Case {
    std::string n;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"1", 0,
       "rootcontext=\"system_u:object_r:root_t:s0\",defcontext=\"system_u:object_r:def_t:s0\"\n",
       ""},
      {"2", 0, "defcontext=\"system_u:object_r:removable_t:s0\"\n", ""},
      {"3", 1, "",
       "Failed to get the labels: There is no device type 3: the device types are 1 and 2.\n"},
      {"0", 1, "",
       "Failed to get the labels: There is no device type 0: the device types are 1 and 2.\n"},
      // A negative number is an argument, not an option.
      {"-1", 1, "",
       "Failed to get the labels: There is no device type -1: the device types are 1 and 2.\n"},
      {"x1", 1, "", "Invalid device type: x1\nSee 'hardenixctl --help'.\n"},
      {"99999999999", 1, "", "Invalid device type: 99999999999\nSee 'hardenixctl --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    ExpectOutcome(Run({"get-label", c.n}), c.status, c.out, c.err);
  }
}

TEST_F(CtlTest, SetLabelChangesTheFileEvenOnAFreshDaemon) {
  box_.PutFile(e2e::kLabelFile, kLabels);
  StartDaemon();
  // No get-label before: the client makes the daemon read the file itself.
  ExpectOutcome(Run({"set-label", "defcontext", "1", "system_u:object_r:x_t:s0"}), 0, "", "");
  ExpectOutcome(Run({"set-label", "1", "2", "system_u:object_r:y_t:s0"}), 0, "", "");
  EXPECT_EQ(box_.ReadFile(e2e::kLabelFile),
            "# device labels\n"
            "1:1=\"system_u:object_r:root_t:s0\",2=\"system_u:object_r:x_t:s0\"\n"
            "2:1=\"system_u:object_r:y_t:s0\",2=\"system_u:object_r:removable_t:s0\"\n");
  // A change made to the file meanwhile is not overwritten by the daemon's older copy.
  support::WriteInside(*daemon_, e2e::kLabelFile, "1:1=\"a\",2=\"b\"\n2:1=\"c\",2=\"d\"\n");
  ExpectOutcome(Run({"set-label", "rootcontext", "2", "null"}), 0, "", "");
  EXPECT_EQ(box_.ReadFile(e2e::kLabelFile), "1:1=\"a\",2=\"b\"\n2:1=\"null\",2=\"d\"\n");
  ExpectOutcome(Run({"get-label", "2"}), 0, "defcontext=\"d\"\n", "");
}

TEST_F(CtlTest, SetLabelErrorsComeFromTheDaemonOrTheArguments) {
  box_.PutFile(e2e::kLabelFile, kLabels);
  StartDaemon();
  struct Case {
    Strings args;
    bool asNobody;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"set-label", "3", "1", "x"},
       false,
       1,
       "Failed to set the label: There is no label kind 3: kind 1 is rootcontext, kind 2 is "
       "defcontext.\n"},
      {{"set-label", "1", "7", "x"},
       false,
       1,
       "Failed to set the label: The label file /etc/hardenix/label/Labels has no label of kind "
       "1 for device type 7.\n"},
      {{"set-label", "2", "-2", "x"},
       false,
       1,
       "Failed to set the label: The label file /etc/hardenix/label/Labels has no label of kind "
       "2 for device type -2.\n"},
      {{"set-label", "1", "1", "x"},
       true,
       1,
       "Failed to set the label: Only root may change the labels.\n"},
      {{"set-label", "mountcontext", "1", "x"},
       false,
       1,
       "Invalid label kind: mountcontext\nSee 'hardenixctl --help'.\n"},
      {{"set-label", "1", "one", "x"},
       false,
       1,
       "Invalid device type: one\nSee 'hardenixctl --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + (c.asNobody ? " as nobody" : ""));
    Outcome o = Run(c.args, "", c.asNobody);
    ExpectOutcome(o, c.status, "", c.err);
  }
  EXPECT_EQ(box_.ReadFile(e2e::kLabelFile), kLabels);
}

TEST_F(CtlTest, SEUserPrintsWhatLibselinuxAnswers) {
  StartDaemon();
  for (const std::string name : {"root", "no-such-account"}) {
    SCOPED_TRACE(name);
    char* seuser = nullptr;
    char* level = nullptr;
    const bool found = getseuserbyname(name.c_str(), &seuser, &level) == 0;
    const std::string want = found ? std::string("SELinux user: ") + (seuser ? seuser : "") +
                                         "\n       Level: " + (level ? level : "") + "\n"
                                   : "";
    std::free(seuser);
    std::free(level);
    ExpectOutcome(Run({"seuser", name}), found ? 0 : 1, want,
                  found ? ""
                        : "Failed to look up the SELinux user: SELinux knows no user for this "
                          "account.\n");
  }
}

TEST_F(CtlTest, MonitorPrintsEachReceiptUntilInterrupted) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  // Each line is stamped with the local time (UTC here), in the text or in JSON.
  const std::string time = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC";
  struct Monitor {
    std::unique_ptr<support::Process> process;
    support::Regex want;
  };
  Monitor monitors[] = {
      {Start({"monitor"}), support::Regex("(" + time + " Receipt result=true\n){2}")},
      {Start({"monitor", "--json"}),
       support::Regex("(\\{\"time\":\"" + time + "\",\"receipt\":true\\}\n){2}")},
  };
  for (Monitor& m : monitors) {
    ASSERT_TRUE(m.process->WaitForErrors("Press Ctrl+C to stop.", kWait)) << m.process->Stderr();
  }
  const std::string pw = "a\nb\nc\n";
  ExpectOutcome(Run({"enable"}, pw), 0, "", "");
  // A refused call emits nothing; the next success adds exactly one more line.
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  EXPECT_EQ(Run({"disable"}, pw).status, 1);
  authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  ExpectOutcome(Run({"disable"}, pw), 0, "", "");
  for (Monitor& m : monitors) {
    EXPECT_TRUE(support::PollUntil(kWait, [&] { return m.want.Matches(m.process->Stdout()); }));
    ASSERT_TRUE(m.process->Signal(SIGINT));
    EXPECT_EQ(m.process->WaitExit(kWait), 0);
    EXPECT_TRUE(m.want.Matches(m.process->Stdout())) << m.process->Stdout();
    EXPECT_EQ(m.process->Stderr(),
              "Monitoring Receipt signals of com.velmor.daemon.Hardenix. Press Ctrl+C to stop.\n");
  }
}

// Whether a crashing process leaves its core in its working folder (a plain "core" pattern),
// not with a collector behind a pipe or under an absolute path.
bool CoresGoToTheWorkingFolder() {
  const std::string pattern = support::ReadFile("/proc/sys/kernel/core_pattern");
  return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

// Files named core* in `dir`.
Strings CoresIn(const std::string& dir) {
  Strings cores;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("core")) cores.push_back(entry.path());
  }
  return cores;
}

// The environment of the tests' programs, where a sanitizer that is built in leaves SIGSEGV and
// SIGABRT to the kernel: its own handler would report and exit instead of dumping.
Strings CrashableEnv(Strings env) {
  constexpr char kKernelHandles[] = "handle_segv=0:handle_abort=0";
  for (std::string& entry : env) {
    if (entry.starts_with("TSAN_OPTIONS=")) entry += std::string(":") + kKernelHandles;
  }
  env.push_back(std::string("ASAN_OPTIONS=") + kKernelHandles);
  return env;
}

// hardenixctl that holds the passwords (the authority has not answered the daemon yet) and
// then crashes, with core files allowed, leaves no core behind. /bin/sleep, crashed the same
// way, shows that a core would be written.
TEST_F(CtlTest, ACrashWhileHoldingThePasswordsLeavesNoCore) {
  if (!CoresGoToTheWorkingFolder()) GTEST_SKIP() << "core files are not written to the folder";
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  for (const int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    support::TempDir cwd("hardenix-core-");
    auto startCrashable = [&](Strings argv, int stdinFd) {
      support::Process::Options options;
      options.argv = std::move(argv);
      options.env = CrashableEnv(Env());
      options.stdinFd = stdinFd;
      options.childSetup = [dir = cwd.Path().c_str()]() -> const char* {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0) return "setrlimit";
        return chdir(dir) == 0 ? nullptr : "chdir";
      };
      return support::Process::StartOrDie(std::move(options));
    };
    const size_t asked = authority_->Requests().size();
    authority_->SetDelay({});
    auto ctl = StartArrangingTheDaemonsCheck(
        [&](int stdinFd) {
          return startCrashable({kCtl, "enable"}, stdinFd);
        },
        "core-sys\ncore-secu\ncore-aud\n", [&] { authority_->SetDelay(std::chrono::hours(24)); });
    ASSERT_TRUE(authority_->WaitForRequests(asked + 2, kWait)) << ctl->Stderr();
    ASSERT_TRUE(ctl->Signal(sig));
    EXPECT_EQ(ctl->WaitExit(kWait), 128 + sig);
    EXPECT_EQ(CoresIn(cwd.Path()), Strings{});

    auto sleeper = startCrashable({"/bin/sleep", "60"}, -1);
    ASSERT_TRUE(sleeper->Signal(sig));
    EXPECT_EQ(sleeper->WaitExit(kWait), 128 + sig);
    EXPECT_EQ(CoresIn(cwd.Path()).size(), 1u) << "the control process left no core";
  }
}

// --timeout bounds every call: an Enable the authority never answers ends with the daemon's
// silence explained.
TEST_F(CtlTest, TimeoutEndsACallThatIsNotAnswered) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  // The authority answers hardenixctl's own question, then nothing more: the daemon waits.
  ExpectOutcome(RunArrangingTheDaemonsCheck({"enable", "--timeout=1"}, "a\nb\nc\n",
                                            [&] { authority_->SetDelay(std::chrono::hours(24)); }),
                1, "", "Failed to enable the hardening: The hardening daemon did not answer.\n");
  // An authority that does not answer hardenixctl ends its wait too, before any password.
  ExpectOutcome(Run({"enable", "--timeout=1"}, "a\nb\nc\n"), 1, "",
                "Failed to ask polkit whether you may switch the hardening: Method call timed "
                "out\n");
  ExpectOutcome(Run({"--timeout=soon", "status"}), 1, "",
                "Invalid timeout 'soon': give whole seconds.\nSee 'hardenixctl --help'.\n");
}

TEST_F(CtlTest, HelpAndUsageErrors) {
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* verb :
       {"status", "history", "enable", "disable", "get-label N", "set-label KIND DEVICE LABEL",
        "seuser NAME", "monitor", "--delete-admins", "--no-ask-password", "--timeout", "--verbose",
        "--json=pretty|short|off", "-q --quiet", "--no-pager", "-D --directory", "-H --host",
        "-M --machine", "--version"}) {
    EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
  }
  EXPECT_TRUE(help.out.ends_with("\nSee the hardenixctl(1) man page for details.\n")) << help.out;
  struct Case {
    Strings args;
    std::string err;
  };
  const Case cases[] = {
      {{"frobnicate"}, "Unknown command 'frobnicate'.\n"},
      {{"get-label"}, "'get-label' takes 1 argument(s).\n"},
      {{"set-label", "1", "1"}, "'set-label' takes 3 argument(s).\n"},
      {{"status", "extra"}, "'status' takes 0 argument(s).\n"},
      {{"enable", "pw1", "pw2", "pw3"}, "'enable' takes 0 argument(s).\n"},
      {{"--delete-admins", "status"}, "--delete-admins applies to enable and disable only.\n"},
      {{"--json", "enable"},
       "--json applies to status, history, get-label, seuser and monitor only.\n"},
      {{"--json=pretty", "set-label", "1", "1", "x"},
       "--json applies to status, history, get-label, seuser and monitor only.\n"},
      {{"--json=long", "status"}, "Invalid --json mode 'long': use short, pretty or off.\n"},
      {{"-qH"}, "Option '-H' needs a value.\n"},
      {{"-dz", "enable"}, "Unknown option '-z'.\n"},
      {{"-H", "a", "-M", "b", "status"}, "--host and --machine cannot be used together.\n"},
      {{"status", "--machine"}, "Option '--machine' needs a value.\n"},
      {{"--host=", "status"}, "Option '--host' needs a value.\n"},
      {{"-x"}, "Unknown option '-x'.\n"},
      {{"--verbose=yes"}, "Unknown option '--verbose=yes'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ExpectOutcome(Run(c.args), 1, "", c.err + "See 'hardenixctl --help'.\n");
  }
  Outcome badOption = Run({"--password=x", "enable"});
  EXPECT_EQ(badOption.status, 1);
  EXPECT_EQ(badOption.out, "");
  EXPECT_NE(badOption.err.find("password"), std::string::npos) << badOption.err;
  // "--" ends the options: what follows is an argument even when it looks like one.
  ExpectOutcome(Run({"get-label", "--", "--help"}), 1, "",
                "Invalid device type: --help\nSee 'hardenixctl --help'.\n");
  ExpectOutcome(Run({"--version"}), 0, std::string("hardenixctl ") + HARDENIX_VERSION + "\n", "");
}

// A switch needs the daemon, so hardenixctl makes sure it can reach it before it asks for the
// passwords: without a bus, without a daemon or with an unknown container, nobody is prompted.
TEST_F(CtlTest, EnableFromATerminalFailsBeforeAnyPromptWhenTheDaemonCannotBeReached) {
  struct Case {
    std::string name;
    Strings args;
    std::string busAddress;  // "" for the test's bus, where no daemon runs
    std::string errStart;
  };
  const Case cases[] = {
      {"no daemon",
       {"enable"},
       "",
       "Failed to enable the hardening: The hardening daemon is not installed or cannot be "
       "started on this system.\n"},
      {"no bus",
       {"disable"},
       "unix:path=/nonexistent/bus",
       "Failed to connect to the system bus: "},
      {"no such container",
       {"enable", "-M", "no-such-container"},
       "",
       "Failed to connect to the system bus: connecting to the system bus of no-such-container: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto ctl = Start(c.args, {.stdinFd = slave, .busAddress = c.busAddress});
    close(slave);
    Outcome o = Finish(*ctl);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << o.err;
    EXPECT_EQ(o.err.find("password"), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    close(master);
  }
}

// A switch to the state that already holds says so, asks for no password and runs nothing.
TEST_F(CtlTest, SwitchToTheCurrentStateIsReportedWithoutPasswordsOrCall) {
  box_.PutFile(e2e::kStateFile, "open");
  StartDaemon();
  ExpectOutcome(Run({"enable"}), 0, "Hardening is already on.\n", "");
  WriteState("close");
  ExpectOutcome(Run({"disable", "-d"}), 0, "Hardening is already off.\n", "");
  EXPECT_TRUE(script_.Runs().empty());
  EXPECT_EQ(Receipts(), 0);
  // A real switch still asks for the passwords and prints nothing.
  ExpectOutcome(Run({"enable"}, "a\nb\nc\n"), 0, "", "");
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(script_.Runs().size(), 1u);
}

// The daemon's error texts become sentences; --verbose adds the error exactly as received.
TEST_F(CtlTest, DaemonErrorsAreSentencesAndVerboseShowsTheirExactText) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Strings args;
    std::string sentence;
    std::string raw;
    std::function<void()> arrangeTheDaemonsCheck = nullptr;  // after hardenixctl's own question
  };
  const Case cases[] = {
      {"refused",
       // hardenixctl's own question is granted, the daemon's refused.
       [&] { authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized); },
       {"enable"},
       "Failed to enable the hardening: You are not allowed to switch the hardening, or the "
       "authentication was cancelled.",
       "com.velmor.DBus.Error.Unnamed: \"polkit authorization failed\\n\"",
       [&] { authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized); }},
      {"script code",
       [&] {
         authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
         script_.Set(support::ScriptBehaviour::Printing("-400\n"));
       },
       {"enable"},
       "Failed to enable the hardening: The hardening script could not configure or restore the "
       "security audit.",
       "com.velmor.DBus.Error.Unnamed: \"Configuration / restore security audit failed "
       ":-400\\n\\n\""},
      {"script exit status",
       [&] { script_.Set(support::ScriptBehaviour::Printing("", 3)); },
       {"enable"},
       "Failed to enable the hardening: The hardening script failed with exit status 3.",
       "com.velmor.DBus.Error.Unnamed: \"exit status 3: \""},
      {"unknown device type",
       [] {},
       {"get-label", "-7"},
       "Failed to get the labels: There is no device type -7: the device types are 1 and 2.",
       "com.velmor.DBus.Error.Unnamed: \"This device match type does not exist\xEF\xBC\x9A-7\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](const Strings& args) {
      const std::string pw = "p1\np2\np3\n";
      c.arrange();
      if (!c.arrangeTheDaemonsCheck) return Run(args, pw);
      return RunArrangingTheDaemonsCheck(args, pw, c.arrangeTheDaemonsCheck);
    };
    ExpectOutcome(run(c.args), 1, "", c.sentence + "\n");
    Strings verbose = c.args;
    verbose.push_back("--verbose");
    ExpectOutcome(run(verbose), 1, "", c.sentence + "\nError as received: " + c.raw + "\n");
  }
  EXPECT_EQ(State(), "close");
}

TEST_F(CtlTest, StatusJsonIsOneObjectWithTheState) {
  box_.PutFile(e2e::kStateFile, "closing");
  StartDaemon();
  ExpectOutcome(Run({"status", "--json", "-D", journal_.Path()}), 0,
                "{\"hardening\":\"switching off\",\"state\":\"closing\",\"last_switch\":null,"
                "\"daemon\":\"running\"}\n",
                "");
  WriteState("open");
  ExpectOutcome(Run({"--json=short", "-D", journal_.Path()}), 0,
                "{\"hardening\":\"on\",\"state\":\"open\",\"last_switch\":null,"
                "\"daemon\":\"running\"}\n",
                "");
  ExpectOutcome(Run({"--json=off", "-D", journal_.Path()}), 0, StatusText("on", "open", kNoJournal),
                "");
  WriteState("bogus");
  ExpectOutcome(Run({"--json", "status"}), 1, "",
                "Failed to read the hardening state: " + kBadStateSentence + "\n");
}

// Switch records, a label record and an unrelated entry, as the daemon and others log them.
const std::string kJournalEntries =
    JournalEntry(1700000000000000,
                 {"MESSAGE=Hardening switched on by uid 0 (hardenixctl, pid 1234).",
                  "MESSAGE_ID=d97551085eb0422da996cdb03a5c5ac8", "PRIORITY=5",
                  "HARDENIX_DIRECTION=on", "HARDENIX_OUTCOME=switched", "HARDENIX_AUTHORIZED=yes",
                  "HARDENIX_STATE=open", "HARDENIX_CALLER_UID=0", "HARDENIX_CALLER_PID=1234",
                  "HARDENIX_CALLER_COMM=hardenixctl", "HARDENIX_CALLER_BUS_NAME=:1.7"}) +
    JournalEntry(1700000060000000,
                 {"MESSAGE=Label changed.", "MESSAGE_ID=a86284cd079f47ab969ebb40bc6a5e9e",
                  "HARDENIX_OUTCOME=changed", "HARDENIX_CALLER_UID=0"}) +
    JournalEntry(
        1700000120000000,
        {"MESSAGE=Switching hardening off refused for uid 4242424 (pid 77): not "
         "authorized.",
         "MESSAGE_ID=d97551085eb0422da996cdb03a5c5ac8", "PRIORITY=4", "HARDENIX_DIRECTION=off",
         "HARDENIX_OUTCOME=refused", "HARDENIX_AUTHORIZED=no", "HARDENIX_CALLER_UID=4242424",
         "HARDENIX_CALLER_PID=77", "HARDENIX_CALLER_COMM="}) +
    JournalEntry(1700000180000000, {"MESSAGE=Something else entirely.", "PRIORITY=6"});

// The newest switch record is the status's last switch (later entries of other kinds do not
// count), and history lists them all, oldest first; an account that no longer exists is shown
// by its uid.
TEST_F(CtlTest, StatusAndHistoryShowTheSwitchRecordsOfTheJournal) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  WriteJournal(kJournalEntries);
  Strings status = Journal();
  status.push_back("status");
  ExpectOutcome(Run(status), 0,
                StatusText("off", "close",
                           "off, refused, 2023-11-14 22:15:20 UTC\n"
                           "              by 4242424 (uid 4242424), command unknown, pid 77"),
                "");
  status.push_back("--json=pretty");
  ExpectOutcome(Run(status), 0,
                "{\n"
                "\t\"hardening\" : \"off\",\n"
                "\t\"state\" : \"close\",\n"
                "\t\"last_switch\" : {\n"
                "\t\t\"time_usec\" : 1700000120000000,\n"
                "\t\t\"time\" : \"2023-11-14 22:15:20 UTC\",\n"
                "\t\t\"uid\" : 4242424,\n"
                "\t\t\"user\" : \"4242424\",\n"
                "\t\t\"pid\" : 77,\n"
                "\t\t\"command\" : \"\",\n"
                "\t\t\"direction\" : \"off\",\n"
                "\t\t\"outcome\" : \"refused\"\n"
                "\t},\n"
                "\t\"daemon\" : \"running\"\n"
                "}\n",
                "");
  const std::string rootRecord =
      "{\"time_usec\":1700000000000000,\"time\":\"2023-11-14 22:13:20 UTC\",\"uid\":0,"
      "\"user\":\"root\",\"pid\":1234,\"command\":\"hardenixctl\",\"direction\":\"on\","
      "\"outcome\":\"switched\"}";
  const std::string goneRecord =
      "{\"time_usec\":1700000120000000,\"time\":\"2023-11-14 22:15:20 UTC\",\"uid\":4242424,"
      "\"user\":\"4242424\",\"pid\":77,\"command\":\"\",\"direction\":\"off\","
      "\"outcome\":\"refused\"}";
  const std::string rows =
      "2023-11-14 22:13:20 UTC  on         switched  root     0        1234  hardenixctl\n"
      "2023-11-14 22:15:20 UTC  off        refused   4242424  4242424  77\n";
  struct Case {
    Strings args;
    std::string out;
  };
  const Case cases[] = {
      {{"history"},
       "TIME                     DIRECTION  OUTCOME   USER     UID      PID   COMMAND\n" + rows +
           "\n2 switches listed.\n"},
      {{"history", "-q"},
       "2023-11-14 22:13:20 UTC  on   switched  root     0        1234  hardenixctl\n"
       "2023-11-14 22:15:20 UTC  off  refused   4242424  4242424  77\n"},
      {{"history", "--json"}, "[" + rootRecord + "," + goneRecord + "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Strings args = Journal();
    args.insert(args.end(), c.args.begin(), c.args.end());
    ExpectOutcome(Run(args), 0, c.out, "");
  }
}

// A journal without switch records, and none at all.
TEST_F(CtlTest, StatusAndHistoryWithoutSwitchRecords) {
  box_.PutFile(e2e::kStateFile, "open");
  StartDaemon();
  ExpectOutcome(Run({"history", "-D", journal_.Path()}), 1, "",
                "Failed to read the switch records: no journal files are readable\n");
  WriteJournal(JournalEntry(1700000000000000, {"MESSAGE=Unrelated.", "PRIORITY=6"}));
  ExpectOutcome(Run({"status", "-D", journal_.Path()}), 0,
                StatusText("on", "open", "none recorded"), "");
  ExpectOutcome(Run({"history", "-D", journal_.Path()}), 0,
                "TIME  DIRECTION  OUTCOME  USER  UID  PID  COMMAND\n\n0 switches listed.\n", "");
  ExpectOutcome(Run({"history", "--json=pretty", "-D", journal_.Path()}), 0, "[]\n", "");
}

// get-label and seuser in JSON.
TEST_F(CtlTest, GetLabelAndSEUserInJson) {
  box_.PutFile(e2e::kLabelFile, kLabels);
  StartDaemon();
  ExpectOutcome(Run({"get-label", "2", "--json"}), 0,
                "{\"device_type\":2,\"mount_options\":"
                "\"defcontext=\\\"system_u:object_r:removable_t:s0\\\"\"}\n",
                "");
  char* seuser = nullptr;
  char* level = nullptr;
  ASSERT_EQ(getseuserbyname("root", &seuser, &level), 0);
  const std::string want = std::string("{\n\t\"user\" : \"root\",\n\t\"seuser\" : \"") + seuser +
                           "\",\n\t\"level\" : \"" + (level ? level : "") + "\"\n}\n";
  std::free(seuser);
  std::free(level);
  ExpectOutcome(Run({"--json=pretty", "seuser", "root"}), 0, want, "");
}

// enable and disable ask the authority about their own connection before they read a
// password; the daemon then asks about the same connection. A refusal ends the run at once.
TEST_F(CtlTest, SwitchAsksTheAuthorityAboutItselfBeforeThePasswords) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  using Answer = support::FakeAuthority::Answer;
  const std::string refused =
      "Failed to enable the hardening: You are not allowed to switch the hardening, or the "
      "authentication was cancelled.\n";
  struct Case {
    Answer answer;
    size_t requests;  // hardenixctl's own, and the daemon's when the call went on
    int status;
    std::string err;
  };
  const Case cases[] = {
      {Answer::kNotAuthorized, 1, 1, refused},
      // Granted only after an authentication that no agent asked for: the daemon's check,
      // made the same way, would end the same.
      {Answer::kChallenge, 1, 1, refused},
      {Answer::kAuthorized, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.answer));
    authority_->SetAnswer(c.answer);
    const size_t before = authority_->Requests().size();
    ExpectOutcome(Run({"enable"}, "a\nb\nc\n"), c.status, "", c.err);
    const auto requests = authority_->Requests();
    ASSERT_EQ(requests.size(), before + c.requests);
    const support::AuthorityRequest& own = requests[before];
    EXPECT_EQ(own.subjectKind, "system-bus-name");
    EXPECT_EQ(own.subjectDetails.at("name").text, own.sender);
    EXPECT_EQ(own.actionId, "com.velmor.daemon.Hardenix");
    EXPECT_EQ(own.flags, 1u) << "interaction allowed, as at the daemon's check";
    if (c.requests == 2) {
      const support::AuthorityRequest& daemons = requests[before + 1];
      EXPECT_NE(daemons.sender, own.sender);
      EXPECT_EQ(daemons.subjectDetails.at("name").text, own.sender);
      EXPECT_EQ(daemons.actionId, own.actionId);
      EXPECT_EQ(daemons.flags, own.flags);
    }
  }
  EXPECT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(State(), "open");

  // An authority that fails is reported, and nothing else happens.
  authority_->SetAnswer(Answer::kError);
  authority_->SetError("org.freedesktop.PolicyKit1.Error.Failed", "backend gone");
  ExpectOutcome(Run({"disable"}, "a\nb\nc\n"), 1, "",
                "Failed to ask polkit whether you may switch the hardening: backend gone\n");
  EXPECT_EQ(State(), "open");
}

// On a terminal, a user whom polkit refuses is told so before any prompt, and an empty
// password is refused at its prompt.
TEST_F(CtlTest, TerminalUserIsRefusedBeforeAnyPromptAndEmptyPasswordsAreRefused) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  for (const bool authorized : {false, true}) {
    SCOPED_TRACE(authorized);
    authority_->SetAnswer(authorized ? support::FakeAuthority::Answer::kAuthorized
                                     : support::FakeAuthority::Answer::kNotAuthorized);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto ctl = Start({"enable", "--no-ask-password"}, {.stdinFd = slave});
    close(slave);
    if (authorized) {
      ASSERT_TRUE(ctl->WaitForErrors(kPrompts[0], kWait)) << ctl->Stderr();
      ASSERT_EQ(write(master, "\n", 1), 1);
    }
    Outcome o = Finish(*ctl);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, authorized ? kPrompts[0] +
                                      "Failed to read the passwords: the system administrator "
                                      "password is empty; nothing was sent\n"
                                : "Failed to enable the hardening: You are not allowed to switch "
                                  "the hardening, or the authentication was cancelled.\n");
    close(master);
  }
  EXPECT_TRUE(script_.Runs().empty());
}

// Options as systemd's tools take them: short ones combined, a value attached or following,
// -q silencing the informational messages, --no-pager accepted.
TEST_F(CtlTest, CombinedShortOptionsQuietAndNoPager) {
  box_.PutFile(e2e::kStateFile, "open");
  StartDaemon();
  struct Case {
    Strings args;
    std::string out;
  };
  const Case cases[] = {
      {{"enable"}, "Hardening is already on.\n"},
      {{"-q", "enable"}, ""},
      {{"-dq", "enable"}, ""},
      {{"--quiet", "--no-pager", "enable"}, ""},
      {{"--no-pager", "-D", journal_.Path(), "status"}, StatusText("on", "open", kNoJournal)},
      {{"-qD", journal_.Path(), "status"}, StatusText("on", "open", kNoJournal)},
      {{"-qD" + journal_.Path(), "status"}, StatusText("on", "open", kNoJournal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ExpectOutcome(Run(c.args), 0, c.out, "");
  }
  // The value of -M, attached or the next argument, after other short options.
  for (const Strings& args : {Strings{"-qM", "no-such-container", "status"},
                              Strings{"-dqMno-such-container", "enable"}}) {
    SCOPED_TRACE(args[0]);
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(
        o.err.starts_with("Failed to connect to the system bus: connecting to the system "
                          "bus of no-such-container: "))
        << o.err;
  }
  EXPECT_TRUE(script_.Runs().empty());
}

// The same against the real polkitd with the project's action file: root may switch, and
// nobody is refused by hardenixctl's own question, before any prompt.
class CtlRealPolkitTest : public CtlTest {
 protected:
  CtlRealPolkitTest() { fakeAuthority_ = false; }
};

TEST_F(CtlRealPolkitTest, RootSwitchesAndNobodyIsRefusedBeforeAnyPrompt) {
  SKIP_WITHOUT_POLKITD();
  auto polkitd = support::RealPolkitd::Start(*bus_, HARDENIX_SOURCE_DIR "/data/polkit-1/actions");
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  auto ctl = Start({"enable", "--no-ask-password"}, {.stdinFd = slave, .asNobody = true});
  close(slave);
  ExpectOutcome(Finish(*ctl), 1, "",
                "Failed to enable the hardening: You are not allowed to switch the hardening, or "
                "the authentication was cancelled.\n");
  close(master);
  EXPECT_TRUE(script_.Runs().empty());

  ExpectOutcome(Run({"enable"}, "a\nb\nc\n"), 0, "", "");
  EXPECT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(State(), "open");
}

}  // namespace
