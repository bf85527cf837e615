// SPDX-License-Identifier: LGPL-2.1-or-later
// Auto-quit: the check loop's outcome and order with short intervals; the debug lines through
// a child process started with DEBUG_DBUSUTIL=1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <shared_mutex>
#include <thread>

#include "dbusutil/introspectable.h"
#include "hardenix/bus/queue.h"
#include "tests/dbusutil/test_bus.h"
#include "tests/support/command.h"
#include "tests/support/private_bus.h"
#include "tests/support/regex.h"

namespace hardenix::dbusutil {
namespace {

using namespace std::chrono_literals;

// A pattern for the check's debug lines, one per tick, with these hasCall values.
std::string TickLines(std::initializer_list<const char*> values) {
  std::string lines;
  for (const char* v : values) {
    lines +=
        R"(\[dbusutil\]service\.cpp:[0-9]+: Service\.Wait tick hasCall: )" + std::string(v) + "\n";
  }
  return lines;
}

class AutoQuitTest : public testing::BusTest {
 protected:
  // Waits with `interval` and a predicate that refuses `refusals` times; the number of times
  // the predicate was asked.
  int WaitCountingPredicate(std::chrono::nanoseconds interval, int refusals) {
    std::atomic<int> calls{0};
    service_->SetAutoQuitHandler(interval, [&] { return ++calls > refusals; });
    service_->Wait();
    return calls;
  }
};

TEST_F(AutoQuitTest, QuitsAtTheFirstTickWhosePredicateAgrees) {
  EXPECT_EQ(WaitCountingPredicate(100ms, 0), 1);
}

TEST_F(AutoQuitTest, RefusingPredicateIsAskedAgainAtLaterTicks) {
  EXPECT_EQ(WaitCountingPredicate(100ms, 2), 3);
}

TEST_F(AutoQuitTest, QuitBeforeWaitHasNoEffect) {
  service_->Quit();
  service_->Quit();
  EXPECT_EQ(WaitCountingPredicate(100ms, 0), 1);
  service_->Quit();  // after Wait: nothing waits, nothing happens
}

TEST_F(AutoQuitTest, NoPredicateQuitsAtTheFirstIdleTick) {
  service_->SetAutoQuitHandler(100ms, nullptr);
  service_->Wait();
  SUCCEED() << "Wait returned";
}

TEST_F(AutoQuitTest, IntervalZeroRunsNoCheckAndWaitsForQuit) {
  std::atomic<bool> called{false};
  service_->SetAutoQuitHandler(0ns, [&] {
    called = true;
    return true;
  });
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    service_->Wait();
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned);
  while (!returned) {  // Quit only acts once Wait has begun
    service_->Quit();
    std::this_thread::sleep_for(10ms);
  }
  waiter.join();
  EXPECT_FALSE(called);
}

// The probe runs with the debug logger on and reports on standard output.
class AutoQuitProbeTest : public testing::BusTest {
 protected:
  support::CommandResult Probe(int intervalMs, bool introspect, int refusals) {
    return support::RunCommand({DBUSUTIL_PROBE, "autoquit", std::to_string(intervalMs),
                                introspect ? "1" : "0", std::to_string(refusals)},
                               {"DEBUG_DBUSUTIL=1", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address()});
  }
};

TEST_F(AutoQuitProbeTest, IdleServiceLogsOneTickAndQuits) {
  auto r = Probe(100, false, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "predicate 1\ndone\n");
  EXPECT_TRUE(support::Regex(TickLines({"false"})).Matches(r.errors)) << r.errors;
}

TEST_F(AutoQuitProbeTest, IntrospectPostponesTheQuitByOneTick) {
  auto r = Probe(100, true, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  // The first tick clears the mark without asking the predicate; the second quits.
  EXPECT_EQ(r.output, "predicate 1\ndone\n");
  EXPECT_TRUE(support::Regex(TickLines({"true", "false"})).Matches(r.errors)) << r.errors;
}

TEST_F(AutoQuitProbeTest, RefusalsAreLoggedTickByTick) {
  auto r = Probe(100, false, 1);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "predicate 1\npredicate 2\ndone\n");
  EXPECT_TRUE(support::Regex(TickLines({"false", "false"})).Matches(r.errors)) << r.errors;
}

TEST_F(AutoQuitProbeTest, IntervalZeroLogsNothing) {
  auto r = Probe(0, false, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "quitting\ndone\n");
  EXPECT_EQ(r.errors, "");
}

constexpr char kDialPath[] = "/com/example/Dial";
constexpr char kDialInterface[] = "com.example.Dial";

// An exported object with one property and one method of its own.
class Dial : public Implementer {
 public:
  std::shared_mutex LevelMu;
  int32_t Level = 0;
  bus::Result<void> Turn() { return {}; }
  std::string GetInterfaceName() const override { return kDialInterface; }
  const TypeInfo& Describe() const override {
    static const TypeInfo info =
        TypeInfo::Of<Dial>()
            .Method("Turn", &Dial::Turn)
            .Property("Level", &Dial::Level, &Dial::LevelMu, Access::kReadWrite);
    return info;
  }
};

// A call on the Dial and whether it marks activity for the auto-quit.
struct ActivityCase {
  const char* name;
  const char* interface;
  const char* member;
  std::vector<bus::Variant> args;
  bool marksActivity;
};

void PrintTo(const ActivityCase& c, std::ostream* os) {
  *os << c.name;
}

const ActivityCase kActivityCases[] = {
    {"Get",
     kInterfaceProperties,
     "Get",
     {bus::Variant::String(kDialInterface), bus::Variant::String("Level")},
     true},
    {"GetAll", kInterfaceProperties, "GetAll", {bus::Variant::String(kDialInterface)}, true},
    {"Set",
     kInterfaceProperties,
     "Set",
     {bus::Variant::String(kDialInterface), bus::Variant::String("Level"),
      bus::Variant::Boxed(bus::Variant::Int32(7))},
     true},
    {"Introspect", kInterfaceIntrospectable, "Introspect", {}, true},
    // The implementer's own methods leave the quit to its idle predicate.
    {"OwnMethod", kDialInterface, "Turn", {}, false},
};

// Describes a failed step of the child on standard error; its exit code.
int Failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Runs in the child: a service on a bus of its own waits with a 250 ms check whose predicate
// sends the call at its first ask (while the check runs; the check runs on the connection's
// I/O thread, so the call is served right after it) and refuses, then agrees. The call has the
// 250 ms until the next check to be served, the margin of this test. The exit code is 0 when
// the call succeeded; a failure is described on standard error.
int WaitWithCallAtFirstCheck(const ActivityCase& c) {
  auto bus = support::PrivateBus::Start();
  Dial dial;
  auto server = bus::Connection::Open(bus->Address());
  auto client = bus::Connection::Open(bus->Address());
  if (!server || !client) return Failed("cannot connect");
  auto service = Service::Create(server.value());
  if (auto done = service->Export(kDialPath, {&dial}); !done) return Failed(done.error().text());
  int asks = 0;
  bus::Queue<bus::Result<bus::Message>> reply;
  service->SetAutoQuitHandler(250ms, [&] {
    if (asks++ > 0) return true;
    client.value()->CallAsync(
        {server.value()->UniqueName(), kDialPath, c.interface, c.member, c.args},
        [&](bus::Result<bus::Message> r) { reply.Push(std::move(r)); });
    return false;
  });
  service->Wait();
  auto got = reply.PopFor(30s);
  if (!got) return Failed(std::string(c.name) + ": the check never called");
  if (!got->ok()) return Failed(std::string(c.name) + ": " + got->error().text());
  return 0;
}

// A call made while the auto-quit check runs delays the quit by one check when it marks
// activity: that check clears the mark instead of asking the predicate. The tick lines come
// from a child started with DEBUG_DBUSUTIL=1: a death test that runs this binary again.
class AutoQuitActivityTest : public ::testing::TestWithParam<ActivityCase> {};

TEST_P(AutoQuitActivityTest, CallWhileTheCheckRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // exec, so the child reads the variable
  support::ScopedEnv debug("DEBUG_DBUSUTIL", "1");
  const ActivityCase& c = GetParam();
  const std::string ticks =
      c.marksActivity ? TickLines({"false", "true", "false"}) : TickLines({"false", "false"});
  EXPECT_EXIT(_exit(WaitWithCallAtFirstCheck(c)), ::testing::ExitedWithCode(0), "^" + ticks + "$");
}

INSTANTIATE_TEST_SUITE_P(Calls, AutoQuitActivityTest, ::testing::ValuesIn(kActivityCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hardenix::dbusutil
