// SPDX-License-Identifier: LGPL-2.1-or-later
// A blocking multi-producer, multi-consumer queue.
//
// Used for completion queues of asynchronous calls and for signal delivery. A queue may have a
// capacity (0 means unbounded); a producer decides per push whether to wait for room or to fail
// at once when the queue is full. Close() wakes every waiter: pushes fail from then on, and
// pops return what is left, then nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#pragma GCC visibility push(default)

namespace hardenix::bus {

template <class T>
class Queue {
 public:
  enum class WhenFull { Block, Fail };

  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `value`. False when the queue is closed, or full and `whenFull` is Fail.
  bool Push(T value, WhenFull whenFull = WhenFull::Block) {
    std::unique_lock lock(mu_);
    if (whenFull == WhenFull::Block) {
      notFull_.wait(lock, [&] { return closed_ || !Full(); });
    }
    if (closed_ || Full()) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }
  bool TryPush(T value) { return Push(std::move(value), WhenFull::Fail); }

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

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace hardenix::bus

#pragma GCC visibility pop
