// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the daemon's service pieces that stand on their own: the busy counter and idle flag
// with the idle predicate, the hardening object's declared interface, the object working with
// the collaborators it is given (bus service, authorization check, paths), and the
// authorization check against a fake polkit authority on a private bus.
#include "daemon/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/object.h"
#include "hardening/unit_starter.h"
#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/service.h"
#include "tests/daemon/hardenix_interface.h"
#include "tests/hardening/fake_systemd.h"
#include "tests/hardening/test_util.h"
#include "tests/support/fake_authority.h"
#include "tests/support/private_bus.h"

namespace hardenix::daemon {
namespace {

TEST(BusyStateTest, IdleOnlyWhenEveryCallHasLeft) {
  BusyState busy;
  EXPECT_TRUE(busy.Idle());
  busy.Enter();
  EXPECT_FALSE(busy.Idle());
  busy.Enter();  // a second, overlapping call
  busy.Exit();
  EXPECT_FALSE(busy.Idle()) << "the first call to end must not make the daemon idle";
  busy.Exit();
  EXPECT_TRUE(busy.Idle());
}

TEST(BusyStateTest, ConcurrentCallsLoseNoUpdate) {
  BusyState busy;
  busy.Enter();  // held open across the storm
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        busy.Enter();
        busy.Exit();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(busy.Idle());
  busy.Exit();
  EXPECT_TRUE(busy.Idle());
}

TEST(BusyScopeTest, HoldsTheBusyStateForItsLifetime) {
  BusyState state;
  {
    const BusyScope busy(state);
    EXPECT_FALSE(state.Idle());
  }
  EXPECT_TRUE(state.Idle());
}

// One live run at a time: callers waiting for it share its outcome, a stop waits until it has
// ended, and once closed the slot lets no run start.
TEST(SwitchSlotTest, WaitersShareTheLiveRunsOutcomeAndAStopWaitsForIt) {
  SwitchSlot slot;
  const SwitchSlot::RunPtr run = slot.Locked([](SwitchSlot& s) {
    EXPECT_FALSE(s.Live());
    return s.Claim(true);
  });
  std::vector<std::string> outcomes(3);
  std::vector<std::thread> waiters;
  for (std::string& outcome : outcomes) {
    waiters.emplace_back([&slot, &run, &outcome] {
      const bus::Result<void> awaited = slot.Await(run);
      outcome = awaited ? "none" : awaited.error().text();
    });
  }
  std::atomic<bool> stopped = false;
  std::thread stop([&] {
    slot.Close();
    slot.WaitIdle();
    stopped = true;
  });
  EXPECT_TRUE(slot.Locked([&](SwitchSlot& s) { return s.Live() == run; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stop that did not wait ends
  EXPECT_FALSE(stopped.load());
  const bus::Result<void> outcome =
      slot.Finish(run, [&] { return bus::Result<void>(bus::Error::Failed("exit status 3: x")); });
  for (std::thread& waiter : waiters) waiter.join();
  stop.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "exit status 3: x");
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "exit status 3: x"));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(slot.Locked([](SwitchSlot& s) { return !s.Live() && s.Closed(); }));
  EXPECT_EQ(slot.Await(run).error().text(), "exit status 3: x") << "a late waiter still gets it";
}

// Keeps the audit records an object writes, as their fields.
class RecordingTrail : public audit::Trail {
 public:
  void Write(const std::vector<std::string>& fields) override {
    std::lock_guard lock(mu_);
    records_.push_back(fields);
  }
  // Each record as "NAME=value" of the fields asked for, in the order asked, "-" for a field
  // the record lacks; so a record reads "OUTCOME=refused AUTHORIZED=no UID=-".
  std::vector<std::string> Summaries(const std::vector<std::string>& names) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> summaries;
    for (const std::vector<std::string>& record : records_) {
      std::string summary;
      for (const std::string& name : names) {
        std::string value = "-";
        for (const std::string& field : record) {
          if (field.starts_with("HARDENIX_" + name + "=")) value = field.substr(name.size() + 10);
        }
        summary += (summary.empty() ? "" : " ") + name + "=" + value;
      }
      summaries.push_back(summary);
    }
    return summaries;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> records_;
};

// A hardening object on a private bus, made with an authorization check that records whom it
// was asked about, with its files in a temporary folder and a trail that keeps its records.
class ObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    paths_.stateFile = dir_ / "Enable";
    paths_.labelFile = dir_ / "Labels";
    paths_.script = dir_ / "no-script.sh";  // no case here may run the script
    auto conn = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    service_ = dbusutil::Service::Create(conn.value());
    object_ = std::make_unique<Object>(
        *service_, log_,
        [this](const std::string& sender) {
          asked_.push_back(sender);
          busyWhileAsked_ = !object_->Idle();
          if (onAsk_) onAsk_();
          return authorized_;
        },
        paths_, hardening::LocalStarter(), trail_);
    ASSERT_TRUE(service_->Export(kObjectPath, {object_.get()}));
  }
  void TearDown() override { (void)service_->StopExport(object_.get()); }

  bus::Result<void> Enable(bool enable) {
    return object_->Enable(bus::Sender{":1.4242"}, enable, false, "p1", "p2", "p3");
  }

  std::unique_ptr<support::PrivateBus> bus_ = support::PrivateBus::Start();
  hardening::testing::TempDir dir_;
  hardening::Paths paths_;
  std::shared_ptr<dbusutil::Service> service_;
  std::unique_ptr<Object> object_;
  bool authorized_ = false;
  std::vector<std::string> asked_;
  bool busyWhileAsked_ = false;
  std::function<void()> onAsk_;  // runs inside the check
  std::shared_ptr<hxlog::Log> log_ = std::make_shared<hxlog::Log>();
  hardening::testing::LogCapture quiet_{*log_};
  std::shared_ptr<RecordingTrail> trail_ = std::make_shared<RecordingTrail>();
};

TEST_F(ObjectTest, IdlePredicateLogsTheObjectsFlagAndReturnsIt) {
  hardening::testing::LogCapture capture(*log_);
  bool idleDuringCall = true;
  onAsk_ = [&] { idleDuringCall = idlePredicate(*object_); };
  EXPECT_TRUE(idlePredicate(*object_));
  (void)Enable(true);
  EXPECT_FALSE(idleDuringCall);
  std::vector<std::string> timer;
  for (const hardening::testing::LogRecord& record : capture.Records()) {
    if (!record.message.starts_with("enter timer:")) continue;
    timer.push_back(record.message);
    EXPECT_EQ(record.file, "serve.cpp");
  }
  EXPECT_EQ(timer, (std::vector<std::string>{"enter timer:  true", "enter timer:  false"}));
}

// Enable asks the check it was given about the caller, reads and writes the state file of its
// paths, and announces success through its own service (a Receipt from an object that its
// service does not export would fail the call).
TEST_F(ObjectTest, EnableUsesItsCheckItsStateFileAndItsService) {
  struct Case {
    std::string name;
    bool authorized;
    std::string stateBefore;
    std::string wantError;
  } cases[] = {
      {"refused", false, "close", "polkit authorization failed\n"},
      {"state reached already", true, "open", ""},
      {"unreadable state", true, "on", "Failed to get enhances status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hardening::testing::WriteFile(paths_.stateFile, c.stateBefore);
    authorized_ = c.authorized;
    asked_.clear();
    const bus::Result<void> enabled = Enable(true);
    EXPECT_EQ(enabled ? "" : enabled.error().text(), c.wantError);
    EXPECT_EQ(asked_, std::vector<std::string>{":1.4242"});
    EXPECT_TRUE(busyWhileAsked_);
    EXPECT_TRUE(object_->Idle());
    EXPECT_EQ(hardening::testing::ReadFile(paths_.stateFile), c.stateBefore) << "no run, no change";
  }
}

// Every Enable and SetLabel call, whichever way it ends, gives the object's trail one record
// with the outcome, and the caller as far as the bus knows it: nothing for a name it does not
// know, the uid, pid and command of a connection it does.
TEST_F(ObjectTest, EveryEnableAndSetLabelGivesItsTrailOneRecord) {
  const std::string self = service_->Conn().UniqueName();
  const std::string pid = std::to_string(getpid());
  std::string comm = hardening::testing::ReadFile("/proc/self/comm");
  comm.pop_back();
  const std::string tooLong(64 * 1024 + 1, 'p');
  hardening::testing::WriteFile(paths_.labelFile, "1:1=A,2=B\n");
  (void)object_->GetLabel(bus::MayWait::kYes, 1);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;
  } cases[] = {
      {"refused", [&] { (void)Enable(true); },
       "OUTCOME=refused AUTHORIZED=no STATE=close CALLER_UID=- CALLER_PID=- CALLER_COMM="},
      {"unreadable state",
       [&] {
         authorized_ = true;
         hardening::testing::WriteFile(paths_.stateFile, "on");
         (void)Enable(true);
       },
       "OUTCOME=failed AUTHORIZED=yes STATE= CALLER_UID=- CALLER_PID=- CALLER_COMM="},
      {"state reached already",
       [&] {
         hardening::testing::WriteFile(paths_.stateFile, "open");
         (void)Enable(true);
       },
       "OUTCOME=unchanged AUTHORIZED=yes STATE=open CALLER_UID=- CALLER_PID=- CALLER_COMM="},
      {"password too long",
       [&] { (void)object_->Enable(bus::Sender{":1.4242"}, false, false, "p1", tooLong, "p3"); },
       "OUTCOME=refused AUTHORIZED=no STATE=open CALLER_UID=- CALLER_PID=- CALLER_COMM="},
      {"a caller the bus knows",
       [&] { (void)object_->Enable(bus::Sender{self}, true, false, "p1", "p2", "p3"); },
       "OUTCOME=unchanged AUTHORIZED=yes STATE=open CALLER_UID=0 CALLER_PID=" + pid +
           " CALLER_COMM=" + comm},
      {"label refused to a caller the bus does not know",
       [&] { (void)object_->SetLabel(bus::Sender{":1.4242"}, 1, 1, "C"); },
       "OUTCOME=refused AUTHORIZED=- STATE=- CALLER_UID=- CALLER_PID=- CALLER_COMM="},
      {"label changed by root", [&] { (void)object_->SetLabel(bus::Sender{self}, 2, 1, "D"); },
       "OUTCOME=changed AUTHORIZED=- STATE=- CALLER_UID=0 CALLER_PID=" + pid +
           " CALLER_COMM=" + comm},
  };
  hardening::testing::WriteFile(paths_.stateFile, "close");
  std::vector<std::string> want;
  for (const Case& c : cases) {
    c.call();
    want.push_back(c.want);
  }
  EXPECT_EQ(trail_->Summaries(
                {"OUTCOME", "AUTHORIZED", "STATE", "CALLER_UID", "CALLER_PID", "CALLER_COMM"}),
            want);
  EXPECT_EQ(asked_.size(), 4u) << "the authority was not asked about the long password";
  EXPECT_EQ(hardening::testing::ReadFile(paths_.labelFile), "1:1=\"A\",2=\"D\"\n");
}

TEST_F(ObjectTest, StatusAndGetLabelReadTheFilesOfItsPaths) {
  hardening::testing::WriteFile(paths_.stateFile, "opening");
  hardening::testing::WriteFile(paths_.labelFile, "1:1=A,2=B\n");
  const bus::Result<std::string> state = *object_->Status(bus::MayWait::kYes);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(*state, "opening");
  const bus::Result<std::string> labels = *object_->GetLabel(bus::MayWait::kYes, 1);
  ASSERT_TRUE(labels) << labels.error().text();
  EXPECT_EQ(*labels, "rootcontext=\"A\",defcontext=\"B\"");
  ::unlink(paths_.stateFile.c_str());
  EXPECT_EQ(object_->Status(bus::MayWait::kYes)->error().text(), "Failed to get enhances status\n");
}

// SetLabel asks its service for the caller's user: a name the bus does not know is no root.
TEST_F(ObjectTest, SetLabelAsksItsServiceWhoTheCallerIs) {
  hardening::testing::WriteFile(paths_.labelFile, "1:1=A,2=B\n");
  (void)object_->GetLabel(bus::MayWait::kYes, 1);
  const bus::Result<void> set = object_->SetLabel(bus::Sender{":1.4242"}, 1, 1, "C");
  EXPECT_EQ(set.error().text(), "Unprivileged user , not authorized to call this method \n");
  EXPECT_EQ(hardening::testing::ReadFile(paths_.labelFile), "1:1=A,2=B\n");
}

// A hardening object whose runs are transient units of a fake systemd manager.
class UnitRunTest : public testing::Test {
 protected:
  void SetUp() override {
    paths_.stateFile = dir_ / "Enable";
    paths_.labelFile = dir_ / "Labels";
    paths_.script = dir_ / "no-script.sh";  // the fake runs nothing
    auto conn = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    service_ = dbusutil::Service::Create(conn.value());
    object_ = std::make_unique<Object>(
        *service_, log_, [](const std::string&) { return true; }, paths_,
        hardening::UnitStarter(
            {.connect = [address = bus_->Address()] { return bus::Connection::Open(address); }}));
    ASSERT_TRUE(service_->Export(kObjectPath, {object_.get()}));  // Receipt goes out from there
  }
  void TearDown() override { (void)service_->StopExport(object_.get()); }

  std::string Enable() {
    const bus::Result<void> enabled =
        object_->Enable(bus::Sender{":1.4242"}, true, false, "p1", "p2", "p3");
    return enabled ? "" : enabled.error().text();
  }

  std::unique_ptr<support::PrivateBus> bus_ = support::PrivateBus::Start();
  hardening::testing::FakeSystemd systemd_{*bus_};
  hardening::testing::TempDir dir_;
  hardening::Paths paths_;
  std::shared_ptr<dbusutil::Service> service_;
  std::unique_ptr<Object> object_;
  std::shared_ptr<hxlog::Log> log_ = std::make_shared<hxlog::Log>();
  hardening::testing::LogCapture records_{*log_};
};

// The unit's end decides the state as the daemon's own child's would; an end that cannot be
// learnt leaves the in-progress state, since the script may still be at work.
TEST_F(UnitRunTest, TheUnitsEndIsRecordedInTheStateFile) {
  using Signal = hardening::testing::FakeSystemd::Signal;
  struct Case {
    std::string name;
    std::string output;
    std::optional<hardening::UnitEnd> end;  // none: the unit can no longer be asked
    std::string error;                      // "" for success; a prefix otherwise
    std::string state;
    std::string record;
  } cases[] = {
      {"success", "0", hardening::UnitEnd{CLD_EXITED, 0, "success"}, "", "open",
       "Modify status to  open  success!"},
      {"exit status", "x", hardening::UnitEnd{CLD_EXITED, 3, "exit-code"}, "exit status 3: x",
       "close", "RunConfigureScript fail, script output: x"},
      {"end unknown", "", std::nullopt, "follow hardenix-run-", "opening",
       "RunConfigureScript fail: the run's end is unknown, the state stays in progress"},
  };
  for (const Case& c : cases) {
    systemd_.Rearm();
    hardening::testing::WriteFile(paths_.stateFile, "close");
    auto enabled = std::async(std::launch::async, [this] { return Enable(); });
    const hardening::testing::StartRequest started = systemd_.Started();
    const bus::Variant& out = started.properties.at("StandardOutputFileDescriptor");
    ASSERT_EQ(::write(out.get<bus::UnixFd>()->get(), c.output.data(), c.output.size()),
              static_cast<ssize_t>(c.output.size()));
    if (c.end) {
      systemd_.End(started.name, *c.end, Signal::kJobRemoved);
    } else {
      systemd_.Vanish();
      systemd_.SendSignal(started.name, Signal::kJobRemoved);
    }
    ASSERT_EQ(enabled.wait_for(hardening::testing::kFakeSystemdWait), std::future_status::ready);
    const std::string error = enabled.get();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.error.empty()) << c.name << ": " << error;
    EXPECT_EQ(hardening::testing::ReadFile(paths_.stateFile), c.state) << c.name;
    EXPECT_NE(records_.Text().find(c.record), std::string::npos) << c.name;
  }
}

// Under systemd a run outlives the daemon that started it. A daemon that finds such a run
// still going starts none: a switch times out after its three waits instead of running the
// script a second time, whatever the state file says, and the state is left to that run.
TEST_F(UnitRunTest, ARunAnEarlierDaemonLeftGoingIsNotRunAgain) {
  systemd_.ReportGoing({hardening::testing::RunningUnit("hardenix-run-7.service")});
  for (const std::string state : {"opening", "close"}) {
    hardening::testing::WriteFile(paths_.stateFile, state);
    EXPECT_EQ(Enable(), "The state of Level Protection Three is still " + state + ", timeout\n");
    EXPECT_EQ(hardening::testing::ReadFile(paths_.stateFile), state);
  }
  EXPECT_TRUE(systemd_.NamesAsked().empty()) << "a unit was started";
}

TEST_F(ObjectTest, DeclaresTheFiveMethodsAndReceipt) {
  const Object& object = *object_;
  const dbusutil::TypeInfo& info = object.Describe();
  using Names = std::vector<std::string>;
  struct Want {
    std::string name, in, out;
    Names inNames, outNames;
  };
  const Want want[] = {
      {"Enable",
       "bbsss",
       "",
       {"enable", "deleteadm", "sysadmpasswd", "secuadmpasswd", "audadmpasswd"},
       {}},
      {"GetLabel", "i", "s", {"labeltype"}, {"labels"}},
      {"GetSEUserByName", "s", "ss", {"linuxuser"}, {"seuser", "level"}},
      {"SetLabel", "iis", "", {"labeltype", "devicetype", "label"}, {}},
      {"Status", "", "s", {}, {"status"}},
  };
  ASSERT_EQ(info.Methods().size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(info.Methods().count(w.name));
    const auto& decl = info.Methods().at(w.name);
    std::string in, out;
    for (const auto& s : decl.inSignatures) in += s;
    for (const auto& s : decl.outSignatures) out += s;
    EXPECT_EQ(in, w.in);
    EXPECT_EQ(out, w.out);
    EXPECT_EQ(decl.inNames, w.inNames);
    EXPECT_EQ(decl.outNames, w.outNames);
  }
  ASSERT_EQ(info.Signals().size(), 1u);
  EXPECT_EQ(info.Signals()[0].name, "Receipt");
  ASSERT_EQ(info.Signals()[0].args.size(), 1u);
  EXPECT_EQ(info.Signals()[0].args[0].name, "result");
  EXPECT_EQ(info.Signals()[0].args[0].signature, "b");
  EXPECT_EQ(object.GetInterfaceName(), "com.velmor.daemon.Hardenix");
}

// The server base generated from the interface document, with handlers that are never called:
// only its declarations are compared with the daemon's object.
class FromDocument final : public generated::HardenixServer {
  static bus::Error unused() { return bus::Error::Failed("not served"); }
  bus::Result<void> Enable(bus::Sender, bool, bool, const std::string&, const std::string&,
                           const std::string&) override {
    return unused();
  }
  bus::Result<std::string> GetLabel(bus::Sender, int32_t) override { return unused(); }
  bus::Result<std::tuple<std::string, std::string>> GetSEUserByName(bus::Sender,
                                                                    const std::string&) override {
    return unused();
  }
  bus::Result<void> SetLabel(bus::Sender, int32_t, int32_t, const std::string&) override {
    return unused();
  }
  bus::Result<std::string> Status(bus::Sender) override { return unused(); }
};

// The interface document (data/dbus-1/interfaces), which clients are generated from, declares
// exactly what the object serves: the same methods with the same argument types and names, the
// same signal.
TEST_F(ObjectTest, TheInterfaceDocumentDeclaresWhatTheObjectServes) {
  const dbusutil::TypeInfo& served = static_cast<const Object&>(*object_).Describe();
  const FromDocument fromDocument;
  const dbusutil::TypeInfo& documented = fromDocument.Describe();
  EXPECT_EQ(fromDocument.GetInterfaceName(), object_->GetInterfaceName());
  auto shape = [](const dbusutil::TypeInfo::MethodDecl& decl) {
    return std::tuple(decl.inSignatures, decl.outSignatures, decl.inNames, decl.outNames);
  };
  ASSERT_EQ(documented.Methods().size(), served.Methods().size());
  for (const auto& [name, decl] : served.Methods()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(documented.Methods().count(name));
    EXPECT_EQ(shape(documented.Methods().at(name)), shape(decl));
  }
  auto signals = [](const dbusutil::TypeInfo& info) {
    std::vector<std::string> flat;
    for (const auto& signal : info.Signals()) {
      flat.push_back(signal.name);
      for (const auto& arg : signal.args) flat.push_back(arg.name + " " + arg.signature);
    }
    return flat;
  };
  EXPECT_EQ(signals(documented), signals(served));
}

// One private bus and fake authority for the whole suite: the process's system-bus connection
// is made once, on the first check. The daemon's service watches its callers on a connection of
// its own to the same bus, and each test has a caller connected there.
class AuthorizationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = support::PrivateBus::Start().release();
    env_ = support::ScopedEnv::SystemBus(*bus_).release();
    fake_ = support::FakeAuthority::Start(*bus_).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete env_;
    delete bus_;
  }
  void SetUp() override {
    fake_->SetDelay(std::chrono::milliseconds(0));
    service_ = dbusutil::Service::Create(Connect());
    caller_ = Connect();
  }
  static std::shared_ptr<bus::Connection> Connect() {
    auto conn = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    return conn.ok() ? conn.value() : nullptr;
  }
  bool Authorize(const std::string& sender, std::chrono::nanoseconds bound = kAuthorityWait) {
    return daemon::Authorize(*service_, sender, bound);
  }
  const std::string& Caller() const { return caller_->UniqueName(); }

  static inline support::PrivateBus* bus_;
  static inline support::ScopedEnv* env_;
  static inline support::FakeAuthority* fake_;
  std::shared_ptr<dbusutil::Service> service_;
  std::shared_ptr<bus::Connection> caller_;
};

TEST_F(AuthorizationTest, AsksForTheCallerWithTheHardeningAction) {
  fake_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  const size_t before = fake_->Requests().size();
  EXPECT_TRUE(Authorize(Caller()));
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  const support::AuthorityRequest& q = requests.back();
  EXPECT_EQ(q.signature, "(sa{sv})sa{ss}us");
  EXPECT_EQ(q.subjectKind, "system-bus-name");
  const std::map<std::string, support::AuthorityRequest::Value> subject = {
      {"name", {"s", Caller()}}};
  EXPECT_EQ(q.subjectDetails, subject);
  EXPECT_EQ(q.actionId, "com.velmor.daemon.Hardenix");
  EXPECT_TRUE(q.details.empty());
  EXPECT_EQ(q.flags, 1u);
  EXPECT_EQ(q.cancellationId, "");
}

TEST_F(AuthorizationTest, OnlyAPlainYesAuthorizes) {
  using Answer = support::FakeAuthority::Answer;
  const std::pair<Answer, bool> cases[] = {
      {Answer::kAuthorized, true},
      {Answer::kNotAuthorized, false},
      {Answer::kChallenge, false},
      {Answer::kError, false},
  };
  for (const auto& [answer, want] : cases) {
    fake_->SetAnswer(answer);
    EXPECT_EQ(Authorize(Caller()), want) << static_cast<int>(answer);
  }
}

TEST_F(AuthorizationTest, NoAuthorityMeansNo) {
  fake_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  ASSERT_TRUE(Authorize(Caller()));
  fake_->process().Signal(SIGKILL);
  ASSERT_TRUE(support::PollUntil(std::chrono::seconds(10),
                                 [] { return !bus_->HasOwner("org.freedesktop.PolicyKit1"); }));
  EXPECT_FALSE(Authorize(Caller()));
  // Later tests of this suite need the authority back.
  delete fake_;
  fake_ = support::FakeAuthority::Start(*bus_).release();
}

// An authority that never answers, or a caller that leaves: either ends the wait, with no.
TEST_F(AuthorizationTest, AWaitEndsAtItsBoundOrWhenTheCallerLeaves) {
  fake_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  fake_->SetDelay(std::chrono::hours(24));
  EXPECT_FALSE(Authorize(Caller(), std::chrono::milliseconds(300)));

  const size_t before = fake_->Requests().size();
  std::future<bool> answer =
      std::async(std::launch::async, [this, name = Caller()] { return Authorize(name); });
  ASSERT_TRUE(fake_->WaitForRequests(before + 1, std::chrono::seconds(10)));
  caller_.reset();  // the caller disconnects
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(answer.get());

  // A caller that has left already is not asked about.
  const std::string gone = Connect()->UniqueName();
  ASSERT_TRUE(support::PollUntil(std::chrono::seconds(10), [&] { return !bus_->HasOwner(gone); }));
  const size_t asked = fake_->Requests().size();
  EXPECT_FALSE(Authorize(gone));
  EXPECT_EQ(fake_->Requests().size(), asked);
}

// Enable of a caller who leaves while the authority has not answered ends at once: the busy
// state is left (the daemon may reach its idle exit) and the object takes further calls.
TEST_F(AuthorizationTest, EnableOfACallerWhoLeavesEndsAndLeavesTheObjectIdle) {
  hardening::testing::TempDir dir;
  hardening::Paths paths;
  paths.stateFile = dir / "Enable";
  hardening::testing::WriteFile(paths.stateFile, "close");
  const auto log = std::make_shared<hxlog::Log>();
  hardening::testing::LogCapture quiet(*log);
  Object object(
      *service_, log, [this](const std::string& s) { return Authorize(s); }, paths);
  ASSERT_TRUE(service_->Export(kObjectPath, {&object}));
  fake_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);
  fake_->SetDelay(std::chrono::hours(24));
  const size_t before = fake_->Requests().size();
  bus::MethodCall call{
      service_->Conn().UniqueName(),
      kObjectPath,
      kInterfaceName,
      "Enable",
      {bus::ToVariant(true), bus::ToVariant(false), bus::ToVariant(std::string("a")),
       bus::ToVariant(std::string("b")), bus::ToVariant(std::string("c"))}};
  caller_->CallAsync(call, [](const bus::Result<bus::Message>&) {});
  ASSERT_TRUE(fake_->WaitForRequests(before + 1, std::chrono::seconds(10)));
  EXPECT_FALSE(object.Idle());
  caller_.reset();
  EXPECT_TRUE(support::PollUntil(std::chrono::seconds(20), [&] { return object.Idle(); }));
  (void)service_->StopExport(&object);
}

}  // namespace
}  // namespace hardenix::daemon
