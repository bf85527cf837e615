// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: the elastic pool of threads that run incoming method calls.
//
// Every job gets a thread of its own as long as the cap allows: an idle worker is reused, and
// a new one is started when all are busy. Jobs come in lanes (one per method): within a lane
// they run in submission order, and among lanes the oldest waiting job that may run goes first.
// A lane that already runs jobs may not take the last sixth of the cap, which stays free for
// lanes with nothing running: a flood of calls to one method that block for long (in an
// authority, in a script) never leaves the other methods without a worker.
// A worker that has been idle for `idleTimeout` exits, so an idle process holds no workers.
// The pool's state is shared with its threads, so a worker finishing late never touches freed
// memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace hardenix::bus {

class WorkerPool {
 public:
  WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleTimeout);
  // Shutdown().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` in `lane` (any address that names it, such as the method it runs).
  void Submit(const void* lane, std::function<void()> job);
  // Changes the cap; raising it starts workers for jobs that are waiting.
  void SetMaxWorkers(size_t maxWorkers);
  // Under a cap of `maxWorkers`: the most jobs that run at once when every lane with a job
  // waiting runs one already. The rest of the cap is kept for lanes with nothing running.
  static constexpr size_t FloodLimit(size_t maxWorkers) { return maxWorkers - maxWorkers / 6; }

  // Jobs running or waiting.
  size_t Pending() const;
  // Worker threads alive (busy or idle).
  size_t Threads() const;
  // True on one of this pool's worker threads.
  bool OnWorker() const;

  // Waits until no job runs or waits.
  void WaitIdle();
  // The same, for at most `limit`; true when the pool became idle.
  bool WaitIdleFor(std::chrono::nanoseconds limit);
  // Waits for every job, then for every worker to exit. Submitting afterwards does nothing.
  void Shutdown();

 private:
  struct State;
  static void WorkerLoop(std::shared_ptr<State> state);
  static void StartWorkersLocked(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace hardenix::bus
