// hardenixctl against the real daemon: every subcommand's output, errors and exit status, the
// passwords from standard input and from a terminal, and the Receipt monitor.
#include <fcntl.h>
#include <pty.h>
#include <selinux/selinux.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using std::chrono::seconds;
using Strings = std::vector<std::string>;

constexpr char kCtl[] = HARDENIX_CTL_PATH;
constexpr auto kWait = seconds(60);

constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:root_t:s0\",2=\"system_u:object_r:def_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:removable_t:s0\"\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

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
};

class CtlTest : public e2e::DaemonTest {
 protected:
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (auto& entry : support::TsanOptions()) env.push_back(std::move(entry));
    return env;
  }

  std::unique_ptr<support::Process> Start(const Strings& args, Child child = {}) {
    support::Process::Options options;
    options.argv = {kCtl};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = Env();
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
};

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
      {"close", 0, "Hardening: close\n", ""},
      {"opening", 0, "Hardening: opening\n", ""},
      {"open", 0, "Hardening: open\n", ""},
      {"open\n", 1, "", "Failed to read the hardening state: Failed to get enhances status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    WriteState(c.state);
    ExpectOutcome(Run({"status"}), c.status, c.out, c.err);
  }
  // No command at all is the status.
  WriteState("close");
  ExpectOutcome(Run({}), 0, "Hardening: close\n", "");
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
  for (const std::string input : {"", "one\n", "one\ntwo\n"}) {
    SCOPED_TRACE(input);
    ExpectOutcome(Run({"enable"}, input), 1, "",
                  "Failed to read the passwords: expected three passwords on standard input, "
                  "one per line\n");
  }
  EXPECT_TRUE(script_.Runs().empty());
  // A last line without its newline still counts, and an empty line is an empty password.
  ExpectOutcome(Run({"enable"}, "one\n\nthree"), 0, "", "");
  ASSERT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(script_.Runs()[0].args, (Strings{"enable", "false", "one", "", "three"}));
}

TEST_F(CtlTest, EnableRefusedOrFailedPrintsTheDaemonsErrorAndNoSecret) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  Outcome refused = Run({"enable"}, "secret-a\nsecret-b\nsecret-c\n");
  ExpectOutcome(refused, 1, "", "Failed to enable the hardening: polkit authorization failed\n");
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
      {"3", 1, "", "Failed to get the labels: This device match type does not exist：3\n"},
      {"0", 1, "", "Failed to get the labels: This device match type does not exist：0\n"},
      {"x1", 2, "", "Invalid device type: x1\nSee 'hardenixctl --help'.\n"},
      {"99999999999", 2, "", "Invalid device type: 99999999999\nSee 'hardenixctl --help'.\n"},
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
       "Failed to set the label: No such mount match type exists：3\n"},
      {{"set-label", "1", "7", "x"}, false, 1, ""},  // the daemon's own text, whatever it is
      {{"set-label", "1", "1", "x"},
       true,
       1,
       "Failed to set the label: Unprivileged user , not authorized to call this method \n"},
      {{"set-label", "mountcontext", "1", "x"},
       false,
       2,
       "Invalid label kind: mountcontext\nSee 'hardenixctl --help'.\n"},
      {{"set-label", "1", "one", "x"},
       false,
       2,
       "Invalid device type: one\nSee 'hardenixctl --help'.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + (c.asNobody ? " as nobody" : ""));
    Outcome o = Run(c.args, "", c.asNobody);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(o.err.starts_with("Failed to set the label: ")) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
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
                  found ? "" : "Failed to look up the SELinux user: Failed to getseuserbyname\n");
  }
}

TEST_F(CtlTest, MonitorPrintsEachReceiptUntilInterrupted) {
  box_.PutFile(e2e::kStateFile, "close");
  StartDaemon();
  auto monitor = Start({"monitor"});
  ASSERT_TRUE(monitor->WaitForErrors("Press Ctrl+C to stop.", kWait)) << monitor->Stderr();
  const std::string pw = "a\nb\nc\n";
  ExpectOutcome(Run({"enable"}, pw), 0, "", "");
  // A refused call emits nothing; the next success adds exactly one more line.
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  EXPECT_EQ(Run({"disable"}, pw).status, 1);
  authority_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  ExpectOutcome(Run({"disable"}, pw), 0, "", "");
  const std::string want = "Receipt result=true\nReceipt result=true\n";
  EXPECT_TRUE(support::PollUntil(kWait, [&] { return monitor->Stdout().size() >= want.size(); }));
  ASSERT_TRUE(monitor->Signal(SIGINT));
  EXPECT_EQ(monitor->WaitExit(kWait), 0);
  EXPECT_EQ(monitor->Stdout(), want);
  EXPECT_EQ(monitor->Stderr(),
            "Monitoring Receipt signals of com.velmor.daemon.Hardenix. Press Ctrl+C to stop.\n");
}

TEST_F(CtlTest, HelpAndUsageErrors) {
  Outcome help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* verb :
       {"status", "enable", "disable", "get-label N", "set-label KIND DEVICE LABEL", "seuser NAME",
        "monitor", "--delete-admins", "--no-ask-password"}) {
    EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
  }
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ExpectOutcome(Run(c.args), 2, "", c.err + "See 'hardenixctl --help'.\n");
  }
  Outcome badOption = Run({"--password=x", "enable"});
  EXPECT_EQ(badOption.status, 2);
  EXPECT_EQ(badOption.out, "");
  EXPECT_NE(badOption.err.find("password"), std::string::npos) << badOption.err;
}

}  // namespace
