// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the daemon's service pieces that stand on their own: the busy counter and idle flag
// with the idle predicate, the hardening object's declared interface, and the authorization
// check against a fake polkit authority on a private bus.
#include "pkg/serve/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/serve/method.h"
#include "pkg/tools/test_util.h"
#include "tests/support/fake_authority.h"
#include "tests/support/private_bus.h"

namespace serve {
namespace {

// Checks the busy counter on local instances and through the process-wide Busy(), which each test
// that touches it must leave idle for the next. The switch-slot test drives one claimed run
// through waiting, stopping and finishing on real threads. The object test compares the declared
// D-Bus methods and signal with expected values and needs no bus. The authorization tests share
// one private bus and fake authority, so each sets the answer it needs before calling Authorize.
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

// Eight threads make 40000 Enter and Exit pairs while the outer Enter is held, so the count must
// end at 1 and the last Exit turns the flag idle. A lost decrement would leave 2 there, and the
// flag would stay false.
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
  // Busy() outlives each test, so a call left open earlier must stop this one here.
  ASSERT_TRUE(Busy().Idle());
  {
    const BusyScope busy;
    EXPECT_FALSE(Busy().Idle());
  }
  EXPECT_TRUE(Busy().Idle());
}

// One live run at a time: callers waiting for it share its outcome, a stop waits until it has
// ended, and once closed the slot lets no run start.
TEST(SwitchSlotTest, WaitersShareTheLiveRunsOutcomeAndAStopWaitsForIt) {
  SwitchSlot slot;
  // Looking for a live run and claiming happen under one lock, as readPass does, so no second
  // claim can slip in between.
  const SwitchSlot::RunPtr run = slot.Locked([](SwitchSlot& s) {
    EXPECT_FALSE(s.Live());
    return s.Claim(true);
  });
  std::vector<std::string> outcomes(3);
  std::vector<std::thread> waiters;
  for (std::string& outcome : outcomes) {
    // Each thread writes its own element; the vector is sized beforehand and never grows, so the
    // references stay valid.
    waiters.emplace_back([&slot, &run, &outcome] {
      bus::MaybeErr err = slot.Await(run);
      outcome = err ? err->Text() : "none";
    });
  }
  std::atomic<bool> stopped = false;
  std::thread stop([&] {
    slot.Close();
    slot.WaitIdle();
    stopped = true;
  });
  // Holds whether or not the stop thread has closed the slot yet: closing leaves a live run in
  // place.
  EXPECT_TRUE(slot.Locked([&](SwitchSlot& s) { return s.Live() == run; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a stop that did not wait ends
  // A stop thread that is slow to start also leaves this false, so load on the machine cannot fail
  // the check.
  EXPECT_FALSE(stopped.load());
  // The callback's error becomes the run's outcome, returned here and handed to the waiters;
  // ending the run also releases the stop.
  const bus::MaybeErr outcome =
      slot.Finish(run, [&] { return bus::MaybeErr(bus::Err::Msg("exit status 3: x")); });
  for (std::thread& waiter : waiters) waiter.join();
  stop.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Text(), "exit status 3: x");
  EXPECT_EQ(outcomes, std::vector<std::string>(3, "exit status 3: x"));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(slot.Locked([](SwitchSlot& s) { return !s.Live() && s.Closed(); }));
  EXPECT_EQ(slot.Await(run)->Text(), "exit status 3: x") << "a late waiter still gets it";
}

TEST(IdlePredicateTest, LogsTheFlagAndReturnsIt) {
  tools::testing::LogCapture capture;
  EXPECT_TRUE(idlePredicate());
  Busy().Enter();
  EXPECT_FALSE(idlePredicate());
  Busy().Exit();
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u) << capture.Text();
  // One space comes from the logged literal, the other from the logger separating its values.
  EXPECT_EQ(records[0].message, "enter timer:  true");
  EXPECT_EQ(records[1].message, "enter timer:  false");
  EXPECT_EQ(records[0].file, "serve.cpp");
}

TEST(ObjectTest, DeclaresTheFiveMethodsAndReceipt) {
  Object object;
  const dbusutil::TypeInfo& info = object.Describe();
  using Names = std::vector<std::string>;
  struct Want {
    std::string name, in, out;
    Names inNames, outNames;
  };
  // Signatures are joined in argument order: two booleans and three strings make "bbsss". The
  // sender parameter and the returned bus::Error are not D-Bus arguments, so they have no entry.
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
  // With equal counts, finding each wanted name below also rules out an extra method.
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

// One private bus and fake authority for the whole suite: the process's system-bus connection
// is made once, on the first check.
class AuthorizationTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = support::PrivateBus::Start().release();
    // Must precede the first Authorize call, since the system-bus connection made then is kept for
    // the process.
    env_ = support::ScopedEnv::SystemBus(*bus_).release();
    fake_ = support::FakeAuthority::Start(*bus_).release();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation, as the fake and the environment were both built from the bus.
    delete fake_;
    delete env_;
    delete bus_;
  }
  static inline support::PrivateBus* bus_;
  static inline support::ScopedEnv* env_;
  static inline support::FakeAuthority* fake_;
};

TEST_F(AuthorizationTest, AsksForTheCallerWithTheHardeningAction) {
  fake_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  // The fake is shared by the suite, so only the growth in its requests is checked, not the total.
  const size_t before = fake_->Requests().size();
  EXPECT_TRUE(Authorize(":1.4242"));
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  const support::AuthorityRequest& q = requests.back();
  EXPECT_EQ(q.signature, "(sa{sv})sa{ss}us");
  EXPECT_EQ(q.subjectKind, "system-bus-name");
  const std::map<std::string, support::AuthorityRequest::Value> subject = {
      {"name", {"s", ":1.4242"}}};
  EXPECT_EQ(q.subjectDetails, subject);
  EXPECT_EQ(q.actionId, "com.velmor.daemon.Hardenix");
  EXPECT_TRUE(q.details.empty());
  EXPECT_EQ(q.flags, 1u);
  EXPECT_EQ(q.cancellationId, "");
}

TEST_F(AuthorizationTest, OnlyAPlainYesAuthorizes) {
  using Answer = support::FakeAuthority::Answer;
  // A challenge is a valid reply that does not authorize, while kError takes the error path in
  // Authorize; both must end as no.
  const std::pair<Answer, bool> cases[] = {
      {Answer::kAuthorized, true},
      {Answer::kNotAuthorized, false},
      {Answer::kChallenge, false},
      {Answer::kError, false},
  };
  for (const auto& [answer, want] : cases) {
    fake_->SetAnswer(answer);
    EXPECT_EQ(Authorize(":1.7"), want) << static_cast<int>(answer);
  }
}

TEST_F(AuthorizationTest, NoAuthorityMeansNo) {
  fake_->SetAnswer(support::FakeAuthority::Answer::kAuthorized);
  // Shows that yes is the answer while the authority runs, so the later no can only come from its
  // absence.
  ASSERT_TRUE(Authorize(":1.8"));
  fake_->process().Signal(SIGKILL);
  // The signal returns before the bus has noticed the death, so wait until the name has no owner
  // before asking again.
  ASSERT_TRUE(support::PollUntil(std::chrono::seconds(10),
                                 [] { return !bus_->HasOwner("org.freedesktop.PolicyKit1"); }));
  EXPECT_FALSE(Authorize(":1.8"));
  // Later tests of this suite need the authority back.
  delete fake_;
  fake_ = support::FakeAuthority::Start(*bus_).release();
}

}  // namespace
}  // namespace serve
