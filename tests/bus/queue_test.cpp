// SPDX-License-Identifier: LGPL-2.1-or-later
// Blocking queue: order, capacity policies, timeouts and closing.
#include "hardenix/bus/queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hardenix::bus {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, FifoAndTimeout) {
  Queue<int> q;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.Push(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.Pop(), i);
  EXPECT_EQ(q.PopFor(10ms), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(QueueTest, FullQueueFailsOrBlocksAsAsked) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2, Queue<int>::WhenFull::Fail));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);

  std::thread producer([&] { EXPECT_TRUE(q.Push(3)); });  // waits for room
  EXPECT_EQ(q.Pop(), 1);
  producer.join();
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
}

TEST(QueueTest, CloseWakesWaitersAndDrains) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Push(7));
  std::thread blockedProducer([&] { EXPECT_FALSE(q.Push(8)); });
  Queue<int> empty;
  std::thread blockedConsumer([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  q.Close();
  empty.Close();
  blockedProducer.join();
  blockedConsumer.join();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TryPush(9));
  EXPECT_EQ(q.Pop(), 7);  // what was queued before closing is still delivered
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// Values pushed to be woken for later reach a consumer asleep in Pop once the producer wakes
// it, or at once when they fill the queue; none is lost either way.
TEST(QueueTest, LaterWakingDeliversOnWakeOrWhenFull) {
  using Waking = Queue<int>::Waking;
  struct Case {
    const char* name;
    size_t capacity;
    int pushes;
    bool wake;  // the producer calls Wake after its pushes
  };
  const Case cases[] = {
      {"one value, then Wake", 0, 1, true},
      {"a run of values, then Wake", 0, 5, true},
      {"a value that fills the queue, no Wake", 1, 1, false},
      {"a run that fills the queue, no Wake", 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue<int> q(c.capacity);
    std::vector<int> got;
    std::thread consumer([&] {
      for (int i = 0; i < c.pushes; ++i) got.push_back(q.Pop().value_or(-1));
    });
    for (int i = 0; i < c.pushes; ++i)
      ASSERT_TRUE(q.Push(i, Queue<int>::WhenFull::Block, Waking::Later));
    if (c.wake) q.Wake();
    consumer.join();
    std::vector<int> want(c.pushes);
    for (int i = 0; i < c.pushes; ++i) want[i] = i;
    EXPECT_EQ(got, want);
  }
}

TEST(QueueTest, ManyProducersLoseNothing) {
  Queue<int> q(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < 250; ++i) q.Push(p * 1000 + i);
    });
  }
  std::vector<int> lastSeen(4, -1);
  for (int n = 0; n < 1000; ++n) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    int p = *v / 1000;
    EXPECT_GT(*v % 1000, lastSeen[p]);  // per-producer order is kept
    lastSeen[p] = *v % 1000;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(q.Size(), 0u);
}

}  // namespace
}  // namespace hardenix::bus
