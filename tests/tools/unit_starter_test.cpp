// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the hardening run as a transient unit, against a fake systemd manager on a private
// bus: what StartTransientUnit is told (properties, the standard streams' descriptors), and how
// the unit's end, as the manager reports it, becomes the texts the daemon's own child gives.
// The test plays systemd: it reads the input the run was handed, writes the output, and then
// reports the end and sends the signal that says so.
#include "pkg/tools/unit_starter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "hardenix/dbusutil/exported.h"
#include "hardenix/dbusutil/service.h"
#include "pkg/tools/paths.h"
#include "pkg/tools/script_runner.h"
#include "tests/support/private_bus.h"
#include "tests/support/regex.h"
#include "tests/tools/test_util.h"

namespace {

using tools::UnitProperty;
using tools::testing::LogCapture;
using tools::testing::TempDir;

constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
// How long the unit's start or the run's end may take before the test is marked as failed.
constexpr auto kWaitLimit = std::chrono::seconds(20);

using Aux = std::vector<std::tuple<std::string, std::vector<UnitProperty>>>;
using UnitStatus = std::tuple<std::string, std::string, std::string, std::string, std::string,
                              std::string, bus::ObjectPath, uint32_t, std::string, bus::ObjectPath>;

// What the fake manager was asked to start.
struct StartRequest {
  std::string name, mode;
  // Keyed by name for the tests' lookups; a property sent twice would keep its last value.
  std::map<std::string, bus::Variant> properties;
  size_t auxCount = 0;
};

// The state of the one unit the fake runs, read through its Unit and Service interfaces.
struct UnitState {
  // Guards the fields below. Rearm and End change them together under it, and each property read
  // takes it.
  std::mutex mu;
  // Zero means that no job is pending; Job then answers with the path "/", as systemd does for a
  // unit without one.
  uint32_t jobId = 1;
  std::string activeState = "activating";
  tools::UnitEnd end;
};

// Answers from the shared UnitState at each read, so the starter sees a change as soon as End or
// Rearm has made it, whether or not a signal was sent.
class FakeUnit : public dbusutil::Implementer {
 public:
  explicit FakeUnit(UnitState& state) : state_(state) {}
  std::string GetInterfaceName() const override { return "org.freedesktop.systemd1.Unit"; }
  std::tuple<uint32_t, bus::ObjectPath> Job() const {
    std::lock_guard lock(state_.mu);
    const std::string path = state_.jobId ? "/org/freedesktop/systemd1/job/1" : "/";
    return {state_.jobId, bus::ObjectPath{path}};
  }
  std::string ActiveState() const {
    std::lock_guard lock(state_.mu);
    return state_.activeState;
  }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<FakeUnit>()
                                               .Property("Job", &FakeUnit::Job)
                                               .Property("ActiveState", &FakeUnit::ActiveState);
    return info;
  }

 private:
  // Borrowed from FakeSystemd, which declares the state ahead of this object and so destroys it
  // later.
  UnitState& state_;
};

class FakeService : public dbusutil::Implementer {
 public:
  explicit FakeService(UnitState& state) : state_(state) {}
  std::string GetInterfaceName() const override { return "org.freedesktop.systemd1.Service"; }
  int32_t ExecMainCode() const { return read().execMainCode; }
  int32_t ExecMainStatus() const { return read().execMainStatus; }
  std::string Result() const { return read().result; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<FakeService>()
            .Property("ExecMainCode", &FakeService::ExecMainCode)
            .Property("ExecMainStatus", &FakeService::ExecMainStatus)
            .Property("Result", &FakeService::Result);
    return info;
  }

 private:
  // Copies the whole end under the lock, so the getters pick their field from a value that no
  // other thread can change.
  tools::UnitEnd read() const {
    std::lock_guard lock(state_.mu);
    return state_.end;
  }
  UnitState& state_;
};

// A systemd manager that records what it is asked and reports what the test tells it.
class FakeSystemd {
 public:
  // The methods are registered before the object is exported, and the name is requested last, so a
  // client that finds the name also finds the manager behind it. A failed step aborts the test
  // program, since nothing could be tested without the bus.
  explicit FakeSystemd(const support::PrivateBus& bus) {
    auto conn = bus::Connection::Open(bus.Address());
    if (!conn) std::abort();
    service_ = dbusutil::Service::NewService(*conn);
    // Accepted without effect: the fake emits its signals whether or not a client has subscribed.
    manager_.Method("Subscribe", [] {})
        .Method(
            "StartTransientUnit",
            [this](const std::string& name, const std::string& mode,
                   const std::vector<UnitProperty>& properties,
                   const Aux& aux) { return start(name, mode, properties, aux); },
            dbusutil::In{"name", "mode", "properties", "aux"}, dbusutil::Out{"job"})
        .Method(
            "ListUnitsByPatterns",
            [this](const std::vector<std::string>& states,
                   const std::vector<std::string>& patterns) {
              // The filters are recorded, not applied: the answer is whatever ReportGoing set, and
              // the test checks the filters through ListedWith.
              std::lock_guard lock(mu_);
              listedWith_ = {states, patterns};
              return going_;
            },
            dbusutil::In{"states", "patterns"}, dbusutil::Out{"units"})
        .Signal<uint32_t, bus::ObjectPath, std::string, std::string>(
            "JobRemoved", {"id", "job", "unit", "result"});
    if (service_->Export(manager_)) std::abort();
    if (auto err = service_->RequestName("org.freedesktop.systemd1")) std::abort();
  }
  // Members are destroyed in reverse order, unit_ before service_, so the unit is withdrawn here
  // while both still exist.
  ~FakeSystemd() { (void)service_->StopExport(&unit_); }

  // The names StartTransientUnit answers with UnitExists, and an error for every other call.
  void RefuseNames(int count) { namesTaken_ = count; }
  // Unlike the count of RefuseNames this does not wear off: each later start whose name is not
  // refused first gets the same error.
  void RefuseStart(bus::Error error) { refusal_ = std::move(error); }
  void ReportGoing(std::vector<UnitStatus> units) { going_ = std::move(units); }

  // Forgets the unit of the last run, for the next one.
  void Rearm() {
    (void)service_->StopExport(&unit_);
    {
      std::lock_guard lock(state_.mu);
      state_.jobId = 1;
      state_.activeState = "activating";
      state_.end = {};
    }
    // A promise can be fulfilled only once, so a second start without a new promise and future
    // would throw in set_value.
    startedPromise_ = {};
    started_ = startedPromise_.get_future();
  }

  // The unit that was started, once it was.
  StartRequest Started() {
    // get() moves the request out and leaves the future empty, so this may be called once for each
    // run.
    EXPECT_EQ(started_.wait_for(kWaitLimit), std::future_status::ready) << "no unit started";
    return started_.get();
  }
  // Holds the refused names too, in the order they were asked for.
  std::vector<std::string> NamesAsked() {
    std::lock_guard lock(mu_);
    return namesAsked_;
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> ListedWith() {
    std::lock_guard lock(mu_);
    return listedWith_;
  }

  // Reports the unit's end the way systemd does, and wakes the starter with `how`.
  enum class Signal { kJobRemoved, kPropertiesChanged };
  // The state changes before the signal goes out, because the signal only wakes the starter, which
  // then asks the unit how things stand. In the other order it could still find the unit
  // activating and go on waiting.
  void End(const std::string& name, tools::UnitEnd end, Signal how) {
    {
      std::lock_guard lock(state_.mu);
      state_.jobId = 0;
      // Only an exit with status 0 counts as inactive. An end of {CLD_EXITED, 3} is failed, and so
      // is {0, 0}, a command that never ran, because 0 is not CLD_EXITED.
      state_.activeState =
          end.execMainCode == CLD_EXITED && end.execMainStatus == 0 ? "inactive" : "failed";
      state_.end = std::move(end);
    }
    // Sent once the lock is released, since the property reads that the signal sets off need it.
    SendSignal(name, how);
  }
  void SendSignal(const std::string& name, Signal how) {
    // The job's result is "done" even when the unit failed, so the failing cases pass only if the
    // starter takes the end from the unit's properties and not from this signal.
    if (how == Signal::kJobRemoved) {
      ASSERT_FALSE(manager_.Emit("JobRemoved", uint32_t{1},
                                 bus::ObjectPath{"/org/freedesktop/systemd1/job/1"}, name,
                                 std::string("done")));
      return;
    }
    // The body has the standard three parts: interface, changed properties, invalidated names. It
    // says "failed" whatever the state is, so that a signal sent while the unit is still
    // activating shows whether the starter asks the unit itself.
    std::vector<bus::Variant> body = {bus::Variant::String("org.freedesktop.systemd1.Unit"),
                                      bus::ToVariant(std::map<std::string, bus::Variant>{
                                          {"ActiveState", bus::Variant::String("failed")}}),
                                      bus::ToVariant(std::vector<std::string>{})};
    ASSERT_FALSE(service_->Conn().Emit(tools::UnitObjectPath(name),
                                       "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       std::move(body)));
  }
  // The unit disappears from the bus, as when systemd can no longer be asked.
  void Vanish() { (void)service_->StopExport(&unit_); }

 private:
  std::tuple<bus::ObjectPath, bus::Error> start(const std::string& name, const std::string& mode,
                                                const std::vector<UnitProperty>& properties,
                                                const Aux& aux) {
    {
      // The lock covers the record of names and the countdown: after RefuseNames(2) the first two
      // calls get UnitExists and the third goes on.
      std::lock_guard lock(mu_);
      namesAsked_.push_back(name);
      if (namesTaken_ > 0) {
        --namesTaken_;
        return {{}, bus::Error::WithMessage("org.freedesktop.systemd1.UnitExists", "exists")};
      }
    }
    if (refusal_) return {{}, *refusal_};
    StartRequest request{name, mode, {}, aux.size()};
    for (const auto& [key, value] : properties) request.properties[key] = value;
    // The unit is on the bus before the promise is fulfilled and before the reply leaves, so
    // neither the test nor the starter can hear of a unit that cannot be asked yet.
    if (service_->Export(tools::UnitObjectPath(name), {&unit_, &serviceIface_})) std::abort();
    startedPromise_.set_value(std::move(request));
    return {bus::ObjectPath{"/org/freedesktop/systemd1/job/1"}, bus::Error{}};
  }

  std::shared_ptr<dbusutil::Service> service_;
  dbusutil::ExportedObject manager_{kManagerPath, kManager};
  // Must stay ahead of unit_ and serviceIface_, which hold references to it.
  UnitState state_;
  FakeUnit unit_{state_};
  FakeService serviceIface_{state_};
  std::promise<StartRequest> startedPromise_;
  // Must stay below startedPromise_, from which it is made.
  std::future<StartRequest> started_ = startedPromise_.get_future();
  // Guards the records of calls, which the bus side writes and the test reads; the unit's state
  // has a lock of its own.
  std::mutex mu_;
  std::vector<std::string> namesAsked_;
  int namesTaken_ = 0;
  std::optional<bus::Error> refusal_;
  std::vector<UnitStatus> going_;
  std::pair<std::vector<std::string>, std::vector<std::string>> listedWith_;
};

// The descriptor a property holds (-1 when it holds none).
int FdOf(const StartRequest& request, const std::string& key) {
  auto found = request.properties.find(key);
  if (found == request.properties.end()) return -1;
  // The callers use the number while they keep the request, and do not close it themselves.
  const bus::UnixFd* fd = found->second.get<bus::UnixFd>();
  return fd ? fd->get() : -1;
}

// Returns at end of file, which a pipe gives only when its last write end is closed. A read error
// also ends the loop, with the bytes that came before it.
std::string ReadAll(int fd) {
  std::string bytes;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// Expects a single write to take everything, which holds for the few bytes the tests send. A
// failed ASSERT leaves only this helper, and the test goes on.
void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

class UnitStarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.stateFile = dir_ / "Enable";
    paths_.script = dir_ / "hardenix.sh";
  }

  std::shared_ptr<tools::ScriptStarter> Starter() {
    // The starter is given a way to connect, not a connection, which is how the tests lead it to
    // the private bus. The address is captured by value.
    return tools::UnitStarter(
        {.connect = [address = bus_->Address()] { return bus::Connection::Open(address); }});
  }
  // Starts Enable(true)'s run on another thread; the test then plays systemd.
  std::future<tools::ScriptResult> StartRun() {
    // Without std::launch::async the call could be put off until get(), and Started would wait for
    // a run that had not begun. The lambda holds the starter itself, so it lives as long as the
    // run.
    return std::async(std::launch::async, [this, starter = Starter()] {
      // The space and the newline inside the passwords show that neither separates them. With
      // their NUL bytes they make 3 + 4 + 4 = 11 bytes on standard input.
      return tools::RunConfigureScript(*starter, paths_, true, false, "p1", "p 2", "p\n3", false);
    });
  }
  static tools::ScriptResult Finish(std::future<tools::ScriptResult>& run) {
    EXPECT_EQ(run.wait_for(kWaitLimit), std::future_status::ready) << "the run did not end";
    return run.get();
  }
  // Keeps a run without an error (nullopt) apart from one whose error text is empty.
  static std::optional<std::string> ErrorText(const tools::ScriptResult& result) {
    return result.error ? std::optional(result.error->Text()) : std::nullopt;
  }

  std::unique_ptr<support::PrivateBus> bus_ = support::PrivateBus::Start();
  // Needs bus_ to be running when it is built, so it must stay below it.
  FakeSystemd systemd_{*bus_};
  TempDir dir_;
  tools::Paths paths_;
  LogCapture quiet_;
};

TEST_F(UnitStarterTest, TheUnitIsToldTheRunAndHandedItsStreams) {
  ::setenv("HARDENIX_TEST_VAR", "inherited", 1);
  ::setenv("INVOCATION_ID", "the-daemons-own", 1);
  // The umask and the environment belong to the whole process, so they are set before the run's
  // thread starts and put back only after Started, when the properties have already been sent.
  const mode_t oldUmask = ::umask(027);
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  ::umask(oldUmask);
  ::unsetenv("INVOCATION_ID");

  EXPECT_TRUE(support::Regex("^hardenix-run-[0-9]+\\.service$").Matches(started.name))
      << started.name;
  // With this mode systemd refuses the job if it conflicts with one already queued, and does not
  // replace that one.
  EXPECT_EQ(started.mode, "fail");
  EXPECT_EQ(started.auxCount, 0u);
  // An absent property becomes "(missing)", so the comparison fails with a readable text.
  auto prop = [&](const std::string& key) {
    auto found = started.properties.find(key);
    return found == started.properties.end() ? std::string("(missing)")
                                             : found->second.DebugString();
  };
  // A oneshot unit counts as activating until its command exits, so the end of its start job is
  // the end of the run.
  EXPECT_EQ(prop("Type"), bus::Variant::String("oneshot").DebugString());
  EXPECT_EQ(prop("RemainAfterExit"), bus::Variant::Bool(false).DebugString());
  // A failed unit is unloaded like a successful one; by default systemd would keep it until its
  // failure is reset.
  EXPECT_EQ(prop("CollectMode"), bus::Variant::String("inactive-or-failed").DebugString());
  // Only the main process is killed when the unit stops, so background children of the script are
  // left alone.
  EXPECT_EQ(prop("KillMode"), bus::Variant::String("process").DebugString());
  // The reference holds the unit while the starter is connected; without it systemd could unload
  // the ended unit before its exit status is read.
  EXPECT_EQ(prop("AddRef"), bus::Variant::Bool(true).DebugString());
  // The largest value means no limit. The whole run counts as starting, so a start timeout would
  // cut a long one off.
  EXPECT_EQ(prop("TimeoutStartUSec"), bus::Variant::Uint64(UINT64_MAX).DebugString());
  EXPECT_EQ(prop("UMask"), bus::Variant::Uint32(027).DebugString());
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(prop("WorkingDirectory"), bus::Variant::String(cwd).DebugString());

  std::vector<std::string> environment;
  ASSERT_TRUE(bus::FromVariant(started.properties.at("Environment"), environment));
  EXPECT_NE(std::ranges::find(environment, "HARDENIX_TEST_VAR=inherited"), environment.end());
  // systemd gives each unit an INVOCATION_ID of its own, so the daemon's must not be passed on
  // with the rest of the environment.
  EXPECT_EQ(std::ranges::find_if(
                environment, [](const std::string& e) { return e.starts_with("INVOCATION_ID="); }),
            environment.end());

  using ExecCommand = std::tuple<std::string, std::vector<std::string>, bool>;
  std::vector<ExecCommand> exec;
  ASSERT_TRUE(bus::FromVariant(started.properties.at("ExecStart"), exec));
  ASSERT_EQ(exec.size(), 1u);
  const auto& [path, argv, ignoreFailure] = exec[0];
  EXPECT_EQ(path, "/bin/bash");
  // The six are bash, -c, the command text, the script, the direction and one flag. With -c, bash
  // takes the first argument after the command text as $0, so "enable" is $1 and "false" is $2.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], "/bin/bash");
  EXPECT_EQ(argv[1], "-c");
  EXPECT_EQ(std::vector(argv.begin() + 3, argv.end()),
            (std::vector<std::string>{paths_.script, "enable", "false"}));
  // Were it true, systemd would treat a non-zero exit as a success.
  EXPECT_FALSE(ignoreFailure);
  // A unit's command line can be read back from systemd, so a password must not appear in it.
  for (const std::string& arg : argv) EXPECT_EQ(arg.find("p 2"), std::string::npos);

  // The passwords arrive on standard input only, each ending in a NUL byte, then end of file;
  // standard output and standard error are one pipe.
  EXPECT_EQ(ReadAll(FdOf(started, "StandardInputFileDescriptor")),
            std::string("p1\0p 2\0p\n3\0", 11));
  const int out = FdOf(started, "StandardOutputFileDescriptor");
  const int err = FdOf(started, "StandardErrorFileDescriptor");
  // Each descriptor gets one half of the output; the result "0\n" below shows that both halves
  // arrive in the order written.
  WriteAll(out, "0");
  WriteAll(err, "\n");
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  const tools::ScriptResult result = Finish(run);
  EXPECT_EQ(ErrorText(result), std::nullopt);
  EXPECT_EQ(result.output, "0\n");
}

// How the unit ended -> the error text, as the daemon's own child would give it, whichever
// signal told of the end.
TEST_F(UnitStarterTest, UnitEndsGiveTheTextsOfTheOwnChild) {
  struct Case {
    std::string name;
    // After an exit with status 0 the output decides: "0\n" is a success, "-300\n" has a text of
    // its own, and "-1001" becomes "error output". After another end the output only follows the
    // text of that end, as in "exit status 3: 0".
    std::string output;
    tools::UnitEnd end;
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
      // The seven cases run twice each on one fake, so the unit, its state and the promise have to
      // be fresh for each run.
      systemd_.Rearm();
      auto run = StartRun();
      const StartRequest started = systemd_.Started();
      // Written before the end is reported, since the run takes what the pipe holds by then.
      WriteAll(FdOf(started, "StandardOutputFileDescriptor"), c.output);
      systemd_.End(started.name, c.end, how);
      const tools::ScriptResult result = Finish(run);
      std::optional<std::string> want = c.error;
      // The name is known only once the unit has started. "start " is six characters long, so the
      // two of "%u" begin at offset 6.
      if (want && want->starts_with("start %u")) want->replace(6, 2, started.name);
      EXPECT_EQ(ErrorText(result), want) << label;
      EXPECT_EQ(result.output, c.output) << label;
      // A failed run still has a known end; endKnown is false only where the starter could not
      // learn it.
      EXPECT_TRUE(result.endKnown) << label;
    }
  }
}

// A signal that arrives while the unit still runs (another of its changes) ends nothing.
TEST_F(UnitStarterTest, RunEndsOnlyWhenTheUnitHasEnded) {
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  systemd_.SendSignal(started.name, FakeSystemd::Signal::kPropertiesChanged);
  // That nothing happens can only be shown by waiting a while. A slow machine may hide a fault
  // here but cannot make a correct run fail.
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
  const tools::ScriptResult result = Finish(run);
  EXPECT_EQ(ErrorText(result), "Configuration / restore security audit failed :-400\n");
  // Confirms what the test rests on: with this write end still open, end of file cannot have been
  // what ended the run.
  EXPECT_NE(::fcntl(out, F_GETFD), -1) << "the holder's descriptor is still open";
}

TEST_F(UnitStarterTest, ANameSystemdHasAlreadyIsFollowedByTheNextOne) {
  systemd_.RefuseNames(2);
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  const std::vector<std::string> asked = systemd_.NamesAsked();
  ASSERT_EQ(asked.size(), 3u);
  // "hardenix-run-" is 13 characters long, and stoull stops at the dot before "service".
  auto number = [](const std::string& name) { return std::stoull(name.substr(13)); };
  EXPECT_EQ(number(asked[1]), number(asked[0]) + 1);
  EXPECT_EQ(number(asked[2]), number(asked[1]) + 1);
  EXPECT_EQ(started.name, asked[2]);
  systemd_.End(started.name, {CLD_EXITED, 0, "success"}, FakeSystemd::Signal::kJobRemoved);
  // The unit succeeded but wrote nothing, and empty output is not the "0" that means success.
  EXPECT_EQ(ErrorText(Finish(run)), "error output: \n");
}

TEST_F(UnitStarterTest, RefusedStartIsAFailureAndNoRun) {
  systemd_.RefuseStart(
      bus::Error::WithMessage("org.freedesktop.DBus.Error.AccessDenied", "Access denied"));
  LogCapture capture;
  // Called on the test's own thread: the start is refused at once, so there is no unit whose end
  // has to be reported.
  const tools::ScriptResult result =
      tools::RunConfigureScript(*Starter(), paths_, true, false, "p1", "p2", "p3", false);
  const std::vector<std::string> asked = systemd_.NamesAsked();
  // Only UnitExists makes the starter try another name; this error ends the attempt after the
  // first.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(
      support::Regex("^start " + asked[0] + ": .*Access denied: $").Matches(result.error->Text()))
      << result.error->Text();
  // Nothing was started, so it is certain that no run is going on.
  EXPECT_TRUE(result.endKnown);
  EXPECT_EQ(capture.Text().find("p2"), std::string::npos);
}

// When systemd can no longer be asked about the unit, its end is unknown: the run may go on.
TEST_F(UnitStarterTest, UnitThatCannotBeAskedLeavesTheEndUnknown) {
  auto run = StartRun();
  const StartRequest started = systemd_.Started();
  // The unit goes before the signal, so the starter is woken and then finds nobody to ask.
  systemd_.Vanish();
  systemd_.SendSignal(started.name, FakeSystemd::Signal::kJobRemoved);
  const tools::ScriptResult result = Finish(run);
  EXPECT_FALSE(result.endKnown);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->Text().rfind("follow " + started.name + ": ", 0), 0u)
      << result.error->Text();
}

TEST_F(UnitStarterTest, AnEarlierRunIsFoundByItsUnitsPattern) {
  // The fields follow systemd's list of units: name, description, load, active and sub state,
  // followed unit, path, then the job's id, type and path.
  const UnitStatus going{"hardenix-run-7.service",
                         "",
                         "loaded",
                         "activating",
                         "start",
                         "",
                         bus::ObjectPath{tools::UnitObjectPath("hardenix-run-7.service")},
                         0,
                         "",
                         bus::ObjectPath{"/"}};
  struct Case {
    std::vector<UnitStatus> units;
    bool found;
  } cases[] = {{{}, false}, {{going}, true}};
  for (const Case& c : cases) {
    systemd_.ReportGoing(c.units);
    EXPECT_EQ(Starter()->EarlierRunGoing(), c.found);
    // "activating" matters most among the states, because a oneshot run stays in it until its
    // command exits.
    const auto [states, patterns] = systemd_.ListedWith();
    EXPECT_EQ(patterns, std::vector<std::string>{"hardenix-run-*.service"});
    EXPECT_EQ(states,
              (std::vector<std::string>{"activating", "active", "deactivating", "reloading"}));
  }
}

TEST(UnitObjectPathTest, EscapesAsSystemdDoes) {
  // Each byte other than a letter or digit becomes an underscore and its hex code: "-" is 2d and
  // "." is 2e.
  EXPECT_EQ(tools::UnitObjectPath("hardenix-run-1734450000.service"),
            "/org/freedesktop/systemd1/unit/hardenix_2drun_2d1734450000_2eservice");
  // A digit is escaped only at the start, where "1" becomes _31. The underscore is escaped as
  // well, to _5f, so that it cannot be taken for the start of an escape.
  EXPECT_EQ(tools::UnitObjectPath("1a_b.service"),
            "/org/freedesktop/systemd1/unit/_31a_5fb_2eservice");
}

}  // namespace
