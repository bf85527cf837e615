// SPDX-License-Identifier: LGPL-2.1-or-later
// A blocking multi-producer, multi-consumer queue.
//
// Used for completion queues of asynchronous calls and for signal delivery. A queue may have a
// capacity (0 means unbounded); a producer decides per push whether to wait for room or to fail
// at once when the queue is full, and whether to wake a waiting consumer at once or to leave that
// to one Wake() after a run of pushes (a thread that queues a burst then wakes the consumer once,
// not once per value). Close() wakes every waiter: pushes fail from then on, and pops return
// what is left, then nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "hardenix/bus/clock.h"

#pragma GCC visibility push(default)

namespace hardenix::bus {

template <class T>
class Queue {
 public:
  enum class WhenFull { Block, Fail };
  // Later: the value waits for the producer's next Wake() (or a later push's wake-up) before a
  // consumer asleep in Pop takes it; a consumer awake takes it anyway.
  enum class Waking { Now, Later };

  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `value`. False when the queue is closed, or full and `whenFull` is Fail.
  bool Push(T value, WhenFull whenFull = WhenFull::Block, Waking waking = Waking::Now) {
    std::unique_lock lock(mu_);
    if (whenFull == WhenFull::Block) {
      notFull_.wait(lock, [&] { return closed_ || !Full(); });
    }
    if (closed_ || Full()) return false;
    items_.push_back(std::move(value));
    ++unwoken_;
    // A full queue wakes its consumers at once: the next push would find no room.
    if (waking == Waking::Now || Full()) WakeLocked();
    return true;
  }
  bool TryPush(T value, Waking waking = Waking::Now) {
    return Push(std::move(value), WhenFull::Fail, waking);
  }

  // Wakes the consumers for the values pushed with Waking::Later since the last Wake; nothing to
  // do when there are none.
  void Wake() {
    std::lock_guard lock(mu_);
    WakeLocked();
  }

  // Waits for the next value; nullopt once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Like Pop, but gives up after `timeout` (nullopt).
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  bool Full() const { return capacity_ != 0 && items_.size() >= capacity_; }

  // One consumer per value not yet woken for, at most all.
  void WakeLocked() {
    if (unwoken_ == 1) {
      notEmpty_.notify_one();
    } else if (unwoken_ > 1) {
      notEmpty_.notify_all();
    }
    unwoken_ = 0;
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    // A value a consumer took needs no wake-up any more.
    if (unwoken_ > items_.size()) unwoken_ = items_.size();
    notFull_.notify_one();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  size_t unwoken_ = 0;  // values pushed since the consumers were last woken
  bool closed_ = false;
};

}  // namespace hardenix::bus

#pragma GCC visibility pop
