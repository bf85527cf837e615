// SPDX-License-Identifier: LGPL-2.1-or-later
// Elastic worker pool (see worker_pool.h).
#include "bus/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace hardenix::bus {

namespace {
// The pool whose worker runs on this thread, if any.
thread_local const void* currentPool = nullptr;

struct Job {
  uint64_t seq;  // submission order across lanes
  std::function<void()> run;
};

struct Lane {
  std::deque<Job> jobs;
  size_t running = 0;
};
}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;     // a job arrived, a slot freed, or the pool is closing
  std::condition_variable changed;  // a job finished or a worker exited
  // Lanes stay when they empty, so that a method called again and again does not set one up
  // each time; idle ones are dropped once there are many (methods come and go with exports).
  std::unordered_map<const void*, Lane> lanes;
  uint64_t nextSeq = 0;
  size_t waiting = 0;
  size_t maxWorkers;
  std::chrono::milliseconds idleTimeout;
  size_t threads = 0;
  size_t starting = 0;  // started but not yet looking for work
  size_t idle = 0;
  size_t busy = 0;
  bool closing = false;

  bool MayStart(const Lane& lane) const {
    if (lane.jobs.empty()) return false;
    return busy < (lane.running == 0 ? maxWorkers : FloodLimit(maxWorkers));
  }

  // The lane whose job runs next: the oldest waiting job that may start now; null when none.
  std::unordered_map<const void*, Lane>::iterator NextLane() {
    auto best = lanes.end();
    for (auto it = lanes.begin(); it != lanes.end(); ++it) {
      if (!MayStart(it->second)) continue;
      if (best == lanes.end() || it->second.jobs.front().seq < best->second.jobs.front().seq) {
        best = it;
      }
    }
    return best;
  }

  // How many waiting jobs could start now: the first job of each lane with nothing running,
  // under the whole cap, and the others up to the flood limit.
  size_t Startable() const {
    size_t wouldRun = busy, count = 0;
    for (const auto& [key, lane] : lanes) {
      if (lane.running == 0 && !lane.jobs.empty() && wouldRun < maxWorkers) {
        ++wouldRun;
        ++count;
      }
    }
    const size_t flood = FloodLimit(maxWorkers);
    return count + std::min(waiting - count, wouldRun < flood ? flood - wouldRun : 0);
  }

  // The finishing worker goes on with the next job itself; another one is woken only when
  // more than that one job could start now.
  void Finished(const void* key) {
    --busy;
    --lanes.find(key)->second.running;
    changed.notify_all();
    if (waiting > 1 && Startable() > 1) work.notify_one();
  }

  Lane& LaneOf(const void* key) {
    constexpr size_t kManyLanes = 256;
    if (lanes.size() >= kManyLanes && !lanes.count(key)) {
      std::erase_if(lanes, [](const auto& entry) {
        return entry.second.running == 0 && entry.second.jobs.empty();
      });
    }
    return lanes[key];
  }
};

WorkerPool::WorkerPool(size_t maxWorkers, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
  state_->maxWorkers = maxWorkers == 0 ? 1 : maxWorkers;
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  Shutdown();
}

// Starts a worker for every job that could start and that no idle worker will take.
void WorkerPool::StartWorkersLocked(const std::shared_ptr<State>& state) {
  const size_t wanted = state->Startable();
  while (wanted > state->idle + state->starting && state->threads < state->maxWorkers) {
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
  auto done = [&] { return state->closing && state->waiting == 0; };
  std::unique_lock lock(state->mu);
  --state->starting;
  for (;;) {
    auto lane = state->NextLane();
    if (lane == state->lanes.end()) {
      if (done()) break;
      ++state->idle;
      bool woken = state->work.wait_for(lock, state->idleTimeout, [&] {
        return state->NextLane() != state->lanes.end() || done();
      });
      --state->idle;
      if (!woken) break;  // idle for too long
      continue;
    }
    const void* key = lane->first;
    std::function<void()> job = std::move(lane->second.jobs.front().run);
    lane->second.jobs.pop_front();
    ++lane->second.running;
    --state->waiting;
    ++state->busy;
    lock.unlock();
    job();
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
    state->Finished(key);
  }
  --state->threads;
  state->changed.notify_all();
}

void WorkerPool::Submit(const void* lane, std::function<void()> job) {
  std::lock_guard lock(state_->mu);
  if (state_->closing) return;
  state_->LaneOf(lane).jobs.push_back({state_->nextSeq++, std::move(job)});
  ++state_->waiting;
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
  return state_->busy + state_->waiting;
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
  state_->changed.wait(lock, [&] { return state_->busy == 0 && state_->waiting == 0; });
}

bool WorkerPool::WaitIdleFor(std::chrono::nanoseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit,
                                  [&] { return state_->busy == 0 && state_->waiting == 0; });
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->busy == 0 && state_->waiting == 0; });
  state_->closing = true;
  state_->work.notify_all();
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

}  // namespace hardenix::bus
