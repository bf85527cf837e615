// SPDX-License-Identifier: LGPL-2.1-or-later
// Elastic worker pool: one thread per concurrent job, reuse, the cap, idle exit, shutdown,
// waiting for idleness with a limit.
#include "bus/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hardenix/bus/queue.h"

namespace hardenix::bus {
namespace {

using namespace std::chrono_literals;

// Lanes are told apart by address only.
const char kLaneA = 'A';
const char kLaneB = 'B';
const char kLaneC = 'C';
const void* const kLane = &kLaneA;

// Polls `done` for up to 30 s; waiting on a state change, not timing it.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(WorkerPoolTest, StartsOneThreadPerConcurrentJobAndReusesIdleOnes) {
  WorkerPool pool(8, 30s);
  Queue<int> ran;
  pool.Submit(kLane, [&] { ran.Push(1); });
  ASSERT_EQ(ran.PopFor(30s), 1);
  pool.WaitIdle();
  EXPECT_EQ(pool.Threads(), 1u);
  for (int i = 0; i < 5; ++i) {  // one at a time: the idle worker takes each
    pool.Submit(kLane, [&] { ran.Push(2); });
    ASSERT_EQ(ran.PopFor(30s), 2);
    pool.WaitIdle();
  }
  EXPECT_EQ(pool.Threads(), 1u);

  Queue<int> release;
  std::atomic<int> entered{0};
  for (int i = 0; i < 4; ++i) {
    pool.Submit(kLane, [&] {
      ++entered;
      release.Pop();
    });
  }
  EXPECT_TRUE(Eventually([&] { return entered == 4; }));  // all four run side by side
  EXPECT_EQ(pool.Threads(), 4u);
  EXPECT_EQ(pool.Pending(), 4u);
  release.Close();
  pool.WaitIdle();
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(WorkerPoolTest, CapQueuesJobsAndRaisingItStartsMore) {
  WorkerPool pool(2, 30s);
  Queue<int> release;
  std::atomic<int> entered{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit(kLane, [&] {
      ++entered;
      release.Pop();
    });
  }
  EXPECT_TRUE(Eventually([&] { return entered == 2; }));
  EXPECT_EQ(pool.Pending(), 5u);
  EXPECT_EQ(pool.Threads(), 2u);
  pool.SetMaxWorkers(5);
  EXPECT_TRUE(Eventually([&] { return entered == 5; }));
  release.Close();
  pool.Shutdown();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, IdleWorkersExitAndShutdownRunsQueuedJobs) {
  WorkerPool pool(1, 20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) pool.Submit(kLane, [&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  EXPECT_EQ(ran, 3);
  EXPECT_FALSE(pool.OnWorker());

  Queue<bool> onWorker;
  pool.Submit(kLane, [&] {
    std::this_thread::sleep_for(50ms);
    onWorker.Push(pool.OnWorker());
  });
  pool.Submit(kLane, [&] { ++ran; });
  pool.Shutdown();  // waits for both
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(onWorker.TryPop(), true);
  pool.Submit(kLane, [&] { ++ran; });  // after shutdown: ignored
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(WorkerPoolTest, WaitIdleForGivesUpAtItsLimitAndSeesQueuedJobs) {
  WorkerPool pool(1, 30s);
  EXPECT_TRUE(pool.WaitIdleFor(0s));
  Queue<int> release;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {  // one runs, two wait behind it
    pool.Submit(kLane, [&] {
      release.Pop();
      ++ran;
    });
  }
  EXPECT_FALSE(pool.WaitIdleFor(50ms));
  EXPECT_EQ(pool.Pending(), 3u);
  release.Close();
  EXPECT_TRUE(pool.WaitIdleFor(30s));
  EXPECT_EQ(ran, 3);
}

TEST(WorkerPoolTest, AFloodedLaneLeavesWorkersForOtherLanes) {
  WorkerPool pool(12, 30s);
  ASSERT_EQ(WorkerPool::FloodLimit(12), 10u);
  Queue<int> release;
  std::atomic<int> entered{0};
  for (int i = 0; i < 30; ++i) {
    pool.Submit(&kLaneA, [&] {
      ++entered;
      release.Pop();
    });
  }
  EXPECT_TRUE(Eventually([&] { return entered == 10; }));
  // The other lanes' first jobs run at once, ahead of the 20 of lane A that wait.
  Queue<char> quick;
  pool.Submit(&kLaneB, [&] { quick.Push('B'); });
  pool.Submit(&kLaneC, [&] { quick.Push('C'); });
  std::string ran = {quick.PopFor(30s).value_or('-'), quick.PopFor(30s).value_or('-')};
  std::sort(ran.begin(), ran.end());  // they run side by side, in either order
  EXPECT_EQ(ran, "BC");
  EXPECT_EQ(entered, 10);
  // The quick jobs leave the count once their workers have finished them.
  EXPECT_TRUE(Eventually([&] { return pool.Pending() == 30u; }));
  release.Close();
  pool.WaitIdle();
  EXPECT_EQ(entered, 30);
}

TEST(WorkerPoolTest, WaitingJobsRunOldestFirstAcrossLanes) {
  WorkerPool pool(1, 30s);
  Queue<int> release;
  Queue<int> entered;
  pool.Submit(&kLaneA, [&] {
    entered.Push(0);
    release.Pop();
  });
  ASSERT_EQ(entered.PopFor(30s), 0);
  std::vector<std::string> order;  // written by one worker at a time (cap 1)
  for (const char* name : {"A1", "B1", "A2", "C1", "B2"}) {
    const void* lane = name[0] == 'A' ? &kLaneA : name[0] == 'B' ? &kLaneB : &kLaneC;
    pool.Submit(lane, [&order, name] { order.push_back(name); });
  }
  release.Close();
  pool.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "A2", "C1", "B2"}));
}

}  // namespace
}  // namespace hardenix::bus
