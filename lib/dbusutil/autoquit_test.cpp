// Auto-quit: the check loop's outcome and order with short intervals; the debug lines through
// a child process started with DEBUG_DBUSUTIL=1.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "lib/dbusutil/test_bus.h"
#include "tests/support/command.h"

namespace dbusutil {
namespace {

using namespace std::chrono_literals;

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
  static std::string TickLines(std::initializer_list<const char*> values) {
    std::string lines;
    for (const char* v : values) {
      lines += R"(\[dbusutil\]service\.cpp:[0-9]+: Service\.Wait tick hasCall: )" + std::string(v) +
               "\n";
    }
    return lines;
  }
};

TEST_F(AutoQuitProbeTest, IdleServiceLogsOneTickAndQuits) {
  auto r = Probe(100, false, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "predicate 1\ndone\n");
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(TickLines({"false"})))) << r.errors;
}

TEST_F(AutoQuitProbeTest, IntrospectPostponesTheQuitByOneTick) {
  auto r = Probe(100, true, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  // The first tick clears the mark without asking the predicate; the second quits.
  EXPECT_EQ(r.output, "predicate 1\ndone\n");
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(TickLines({"true", "false"})))) << r.errors;
}

TEST_F(AutoQuitProbeTest, RefusalsAreLoggedTickByTick) {
  auto r = Probe(100, false, 1);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "predicate 1\npredicate 2\ndone\n");
  EXPECT_TRUE(std::regex_match(r.errors, std::regex(TickLines({"false", "false"})))) << r.errors;
}

TEST_F(AutoQuitProbeTest, IntervalZeroLogsNothing) {
  auto r = Probe(0, false, 0);
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "quitting\ndone\n");
  EXPECT_EQ(r.errors, "");
}

}  // namespace
}  // namespace dbusutil
