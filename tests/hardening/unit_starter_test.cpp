// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the hardening run as a transient unit, against a fake systemd manager on a private
// bus (fake_systemd.h): what StartTransientUnit is told (properties, the standard streams'
// descriptors), and how the unit's end, as the manager reports it, becomes the texts the
// daemon's own child gives. The test plays the unit's command: it reads the input the run was
// handed and writes the output before the fake reports the end.
#include "hardening/unit_starter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <optional>

#include "hardening/paths.h"
#include "hardening/script_runner.h"
#include "tests/hardening/fake_systemd.h"
#include "tests/hardening/test_util.h"
#include "tests/support/private_bus.h"
#include "tests/support/regex.h"

namespace {

using hardening::UnitProperty;
using hardening::testing::FakeSystemd;
using hardening::testing::LogCapture;
using hardening::testing::StartRequest;
using hardening::testing::TempDir;
using hardening::testing::UnitStatus;

constexpr auto kWaitLimit = hardening::testing::kFakeSystemdWait;

// The descriptor a property holds (-1 when it holds none).
int FdOf(const StartRequest& request, const std::string& key) {
  auto found = request.properties.find(key);
  if (found == request.properties.end()) return -1;
  const bus::UnixFd* fd = found->second.get<bus::UnixFd>();
  return fd ? fd->get() : -1;
}

std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class UnitStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.stateFile = dir_ / "Enable";
    paths_.script = dir_ / "hardenix.sh";
  }

  std::shared_ptr<hardening::ScriptStarter> Starter() {
    return hardening::UnitStarter(
        {.connect = [address = bus_->Address()] { return bus::Connection::Open(address); }});
  }
  // Starts Enable(true)'s run on another thread; the test then plays systemd.
  std::future<hardening::ScriptResult> StartRun() {
    return std::async(std::launch::async, [this, starter = Starter()] {
      return hardening::RunConfigureScript(log_, *starter, paths_, true, false, "p1", "p 2", "p\n3",
                                           false);
    });
  }
  static hardening::ScriptResult Finish(std::future<hardening::ScriptResult>& run) {
    EXPECT_EQ(run.wait_for(kWaitLimit), std::future_status::ready) << "the run did not end";
    return run.get();
  }
  static std::optional<std::string> ErrorText(const hardening::ScriptResult& result) {
    return result.outcome ? std::nullopt : std::optional(result.outcome.error().text());
  }

  std::unique_ptr<support::PrivateBus> bus_ = support::PrivateBus::Start();
  FakeSystemd systemd_{*bus_};
  TempDir dir_;
  hardening::Paths paths_;
  hxlog::Log log_;
  LogCapture quiet_{log_};
};

TEST_F(UnitStarterTest, TheUnitIsToldTheRunAndHandedItsStreams) {
  ::setenv("HARDENIX_TEST_VAR", "inherited", 1);
  // Refused: systemd sets it for each unit, an invalid name, a value that is not UTF-8.
  const char* const refused[] = {"INVOCATION_ID", "HARDENIX-NO-NAME", "HARDENIX_NOT_UTF8"};
  ::setenv("INVOCATION_ID", "the-daemons-own", 1);
  ::setenv("HARDENIX-NO-NAME", "x", 1);
  ::setenv("HARDENIX_NOT_UTF8", "\xff", 1);
  const mode_t oldUmask = ::umask(027);
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  ::umask(oldUmask);
  for (const char* name : refused) ::unsetenv(name);

  EXPECT_TRUE(support::Regex("^hardenix-run-[0-9]+\\.service$").Matches(started.name))
      << started.name;
  EXPECT_EQ(started.mode, "fail");
  EXPECT_EQ(started.auxCount, 0u);
  auto prop = [&](const std::string& key) {
    auto found = started.properties.find(key);
    return found == started.properties.end() ? std::string("(missing)")
                                             : found->second.DebugString();
  };
  EXPECT_EQ(prop("Type"), bus::Variant::String("oneshot").DebugString());
  EXPECT_EQ(prop("RemainAfterExit"), bus::Variant::Bool(false).DebugString());
  EXPECT_EQ(prop("CollectMode"), bus::Variant::String("inactive-or-failed").DebugString());
  EXPECT_EQ(prop("KillMode"), bus::Variant::String("process").DebugString());
  EXPECT_EQ(prop("AddRef"), bus::Variant::Bool(true).DebugString());
  EXPECT_EQ(prop("TimeoutStartUSec"), bus::Variant::Uint64(UINT64_MAX).DebugString());
  EXPECT_EQ(prop("UMask"), bus::Variant::Uint32(027).DebugString());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(prop("WorkingDirectory"), bus::Variant::String(cwd).DebugString());

  std::vector<std::string> environment;
  ASSERT_TRUE(bus::FromVariant(started.properties.at("Environment"), environment));
  EXPECT_NE(std::ranges::find(environment, "HARDENIX_TEST_VAR=inherited"), environment.end());
  for (const std::string name : refused) {
    EXPECT_EQ(std::ranges::find_if(environment,
                                   [&](const std::string& e) { return e.starts_with(name + "="); }),
              environment.end())
        << name;
  }

  using ExecCommand = std::tuple<std::string, std::vector<std::string>, bool>;
  std::vector<ExecCommand> exec;
  ASSERT_TRUE(bus::FromVariant(started.properties.at("ExecStart"), exec));
  ASSERT_EQ(exec.size(), 1u);
  const auto& [path, argv, ignoreFailure] = exec[0];
  EXPECT_EQ(path, "/bin/bash");
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "/bin/bash");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(std::vector(argv.begin() + 3, argv.end()),
            (std::vector<std::string>{paths_.script, "enable", "false"}));
  EXPECT_FALSE(ignoreFailure);
  for (const std::string& arg : argv) EXPECT_EQ(arg.find("p 2"), std::string::npos);

  // The passwords arrive on standard input only, each ending in a NUL byte, then end of file;
  // standard output and standard error are one pipe.
  EXPECT_EQ(ReadAll(FdOf(started, "StandardInputFileDescriptor")),
            std::string("p1\0p 2\0p\n3\0", 11));
  const int out = FdOf(started, "StandardOutputFileDescriptor");
  const int err = FdOf(started, "StandardErrorFileDescriptor");
  WriteAll(out, "0");
  WriteAll(err, "\n");
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  const hardening::ScriptResult result = Finish(run);
  EXPECT_EQ(ErrorText(result), std::nullopt);
  EXPECT_EQ(result.output, "0\n");
}

// How the unit ended -> the error text, as the daemon's own child would give it, whichever
// signal told of the end.
TEST_F(UnitStarterTest, UnitEndsGiveTheTextsOfTheOwnChild) {
  struct Case {
    std::string name;
    std::string output;
    hardening::UnitEnd end;
    std::optional<std::string> error;  // "%u" stands for the unit's name
  } cases[] = {
      {"success", "0\n", {CLD_EXITED, 0, "success"}, std::nullopt},
      {"result code",
       "-300\n",
       {CLD_EXITED, 0, "success"},
       "Failed to configure / restore tags and enforce access control :-300\n\n"},
      {"unknown output", "-1001", {CLD_EXITED, 0, "success"}, "error output: -1001\n"},
      {"exit status", "0", {CLD_EXITED, 3, "exit-code"}, "exit status 3: 0"},
      {"killed", "partial", {CLD_KILLED, SIGKILL, "signal"}, "signal: Killed: partial"},
      {"core dumped", "", {CLD_DUMPED, SIGSEGV, "core-dump"}, "signal: Segmentation fault: "},
      {"never ran", "", {0, 0, "resources"}, "start %u: resources: "},
  };
  for (const Case& c : cases) {
    for (auto how : {FakeSystemd::Signal::kJobRemoved, FakeSystemd::Signal::kPropertiesChanged}) {
      const std::string label =
          c.name + (how == FakeSystemd::Signal::kJobRemoved ? " (JobRemoved)" : " (changed)");
      systemd_.Rearm();
      auto run = StartRun();
      const StartRequest started = systemd_.Started();
      WriteAll(FdOf(started, "StandardOutputFileDescriptor"), c.output);
      systemd_.End(started.name, c.end, how);
      const hardening::ScriptResult result = Finish(run);
      std::optional<std::string> want = c.error;
      if (want && want->starts_with("start %u")) want->replace(6, 2, started.name);
      EXPECT_EQ(ErrorText(result), want) << label;
      EXPECT_EQ(result.output, c.output) << label;
      EXPECT_TRUE(result.endKnown) << label;
    }
  }
}

// A signal that arrives while the unit still runs (another of its changes) ends nothing.
TEST_F(UnitStarterTest, RunEndsOnlyWhenTheUnitHasEnded) {
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  systemd_.SendSignal(started.name, FakeSystemd::Signal::kPropertiesChanged);
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  WriteAll(FdOf(started, "StandardOutputFileDescriptor"), "0");
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  EXPECT_EQ(Finish(run).output, "0");
}

// The output pipe held open by a background child (here: the fake's copy of the descriptor)
// does not hold the run: what was written before the end is taken.
TEST_F(UnitStarterTest, BackgroundChildHoldingTheOutputDoesNotHoldTheRun) {
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  const int out = FdOf(started, "StandardOutputFileDescriptor");
  WriteAll(out, "-400");
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  const hardening::ScriptResult result = Finish(run);
  EXPECT_EQ(ErrorText(result), "Configuration / restore security audit failed :-400\n");
  EXPECT_NE(::fcntl(out, F_GETFD), -1) << "the holder's descriptor is still open";
}

TEST_F(UnitStarterTest, ANameSystemdHasAlreadyIsFollowedByTheNextOne) {
  systemd_.RefuseNames(2);
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  const std::vector<std::string> asked = systemd_.NamesAsked();
  ASSERT_EQ(asked.size(), 3u);
  auto number = [](const std::string& name) { return std::stoull(name.substr(13)); };
  EXPECT_EQ(number(asked[1]), number(asked[0]) + 1);
  EXPECT_EQ(number(asked[2]), number(asked[1]) + 1);
  EXPECT_EQ(started.name, asked[2]);
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  EXPECT_EQ(ErrorText(Finish(run)), "error output: \n");
}

TEST_F(UnitStarterTest, RefusedStartIsAFailureAndNoRun) {
  systemd_.RefuseStart(
      bus::Error::Named("org.freedesktop.DBus.Error.AccessDenied", "Access denied"));
  LogCapture capture(log_);
  const hardening::ScriptResult result =
      hardening::RunConfigureScript(log_, *Starter(), paths_, true, false, "p1", "p2", "p3", false);
  const std::vector<std::string> asked = systemd_.NamesAsked();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_FALSE(result.outcome);
  EXPECT_TRUE(support::Regex("^start " + asked[0] + ": .*Access denied: $")
                  .Matches(result.outcome.error().text()))
      << result.outcome.error().text();
  EXPECT_TRUE(result.endKnown);
  EXPECT_EQ(capture.Text().find("p2"), std::string::npos);
}

// When systemd can no longer be asked about the unit, its end is unknown: the run may go on.
TEST_F(UnitStarterTest, UnitThatCannotBeAskedLeavesTheEndUnknown) {
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  systemd_.Vanish();
  systemd_.SendSignal(started.name, FakeSystemd::Signal::kJobRemoved);
  const hardening::ScriptResult result = Finish(run);
  EXPECT_FALSE(result.endKnown);
  ASSERT_FALSE(result.outcome);
  EXPECT_EQ(result.outcome.error().text().rfind("follow " + started.name + ": ", 0), 0u)
      << result.outcome.error().text();
}

TEST_F(UnitStarterTest, AnEarlierRunIsFoundByItsUnitsPattern) {
  const UnitStatus going = hardening::testing::RunningUnit("hardenix-run-7.service");
  struct Case {
    std::vector<UnitStatus> units;
    bool found;
  } cases[] = {{{}, false}, {{going}, true}};
  for (const Case& c : cases) {
    systemd_.ReportGoing(c.units);
    EXPECT_EQ(Starter()->EarlierRunGoing(), c.found);
    const auto [states, patterns] = systemd_.ListedWith();
    EXPECT_EQ(patterns, std::vector<std::string>{"hardenix-run-*.service"});
    EXPECT_EQ(states,
              (std::vector<std::string>{"activating", "active", "deactivating", "reloading"}));
  }
}

TEST(UnitObjectPathTest, EscapesAsSystemdDoes) {
  EXPECT_EQ(hardening::UnitObjectPath("hardenix-run-1734450000.service"),
            "/org/freedesktop/systemd1/unit/hardenix_2drun_2d1734450000_2eservice");
  EXPECT_EQ(hardening::UnitObjectPath("1a_b.service"),
            "/org/freedesktop/systemd1/unit/_31a_5fb_2eservice");
}

}  // namespace
