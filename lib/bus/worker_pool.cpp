// Elastic worker pool (see worker_pool.h).
#include "lib/bus/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace bus {

namespace {
// The pool whose worker runs on this thread, if any.
thread_local const void* currentPool = nullptr;
}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;     // a job arrived or the pool is closing
  std::condition_variable changed;  // a job finished or a worker exited
  std::deque<std::function<void()>> jobs;
  size_t maxWorkers;
  std::chrono::milliseconds idleTimeout;
  size_t threads = 0;
  size_t starting = 0;  // started but not yet looking for work
  size_t idle = 0;
  size_t busy = 0;
  bool closing = false;
};

WorkerPool::WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxWorkers = maxWorkers == 0 ? 1 : maxWorkers;
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  Shutdown();
}

// Starts a worker for every waiting job that no idle worker will take, within the cap.
void WorkerPool::StartWorkersLocked(const std::shared_ptr<State>& state) {
  while (state->jobs.size() > state->idle + state->starting && state->threads < state->maxWorkers) {
    try {
      std::thread(WorkerLoop, state).detach();
    } catch (const std::system_error&) {
      return;  // out of threads: the jobs wait for a running worker
    }
    ++state->threads;
    ++state->starting;
  }
}

void WorkerPool::WorkerLoop(std::shared_ptr<State> state) {
  currentPool = state.get();
  // A job may start when one waits and the cap (which may have been lowered) allows it.
  auto canRun = [&] { return !state->jobs.empty() && state->busy < state->maxWorkers; };
  auto done = [&] { return state->closing && state->jobs.empty(); };
  std::unique_lock lock(state->mu);
  --state->starting;
  for (;;) {
    if (!canRun()) {
      if (done()) break;
      ++state->idle;
      bool woken =
          state->work.wait_for(lock, state->idleTimeout, [&] { return canRun() || done(); });
      --state->idle;
      if (!woken) break;  // idle for too long
      continue;
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    ++state->busy;
    lock.unlock();
    job();
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
    --state->busy;
    state->changed.notify_all();
    if (!state->jobs.empty()) state->work.notify_one();
  }
  --state->threads;
  state->changed.notify_all();
}

void WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->closing) return;
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0) state_->work.notify_one();
  StartWorkersLocked(state_);
}

void WorkerPool::SetMaxWorkers(size_t maxWorkers) {
  std::lock_guard lock(state_->mu);
  state_->maxWorkers = maxWorkers == 0 ? 1 : maxWorkers;
  state_->work.notify_all();
  StartWorkersLocked(state_);
}

size_t WorkerPool::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->busy + state_->jobs.size();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool WorkerPool::OnWorker() const {
  return currentPool == state_.get();
}

void WorkerPool::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->busy == 0 && state_->jobs.empty(); });
}

bool WorkerPool::WaitIdleFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->busy == 0 && state_->jobs.empty(); });
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->busy == 0 && state_->jobs.empty(); });
  state_->closing = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

}  // namespace bus
