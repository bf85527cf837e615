// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: what wakes a connection's I/O thread and the work it is handed
// besides the bus. Other threads post closures to it (a queue and an eventfd); timers and Unix
// signals (read through a signalfd) run on it. It sleeps in one epoll set that holds the bus's
// descriptor, the eventfd and the signalfd. Post and WakeLoop are for any thread; the rest is
// for the I/O thread (and the thread that starts or ends the connection).
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "hardenix/bus/error.h"

namespace hardenix::bus {

class Loop {
 public:
  // What woke Wait: sd-bus may have work (its fd is ready, its timeout passed, or the wait was
  // interrupted), work was posted, a signal came.
  static constexpr int kBusWoken = 1;
  static constexpr int kEventWoken = 2;
  static constexpr int kSignalWoken = 4;

  // `bus` is the connection's sd-bus, which the loop waits on; null once it has ended.
  explicit Loop(sd_bus* const& bus) : bus(bus) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues `fn` for the I/O thread; false (and `fn` untouched) once the loop has ended.
  bool Post(std::function<void()>&& fn);
  void WakeLoop();
  void RunPosted();
  // Takes no more work: Post fails from now on.
  void Close();
  // Sleeps until the bus or the eventfd wakes the loop; < 0 when the connection is unusable.
  // Workers may send replies while it sleeps.
  int Wait(std::unique_lock<std::mutex>& busLock);
  // Takes the wake-ups that posted work left on the eventfd.
  void ClearWakeUps();
  // Opens wakeFd and epollFd and registers them and the bus's descriptor; < 0 is an errno.
  int OpenWakeUps();
  void CloseWakeUps();

  // Timers and signals: run on the I/O thread.
  uint64_t NewTimerId() { return ++nextTimerId; }
  void AddTimer(std::chrono::steady_clock::time_point when, uint64_t id, std::function<void()> fn);
  void RunDueTimers();
  void EraseTimer(uint64_t id);
  Result<void> WatchSignal(int signo, std::function<void()> fn);
  void RunSignalHandlers();
  // Forgets the timers and stops watching signals, once the loop has ended.
  void DropTimersAndSignals();

 private:
  int PollTimeoutMs();
  // Has epollFd wait for `events` on the bus's descriptor, telling the kernel only of a change.
  int WatchBus(uint32_t events);

  sd_bus* const& bus;
  int wakeFd = -1;
  // What the loop sleeps on: the bus's descriptor, wakeFd and, once a signal is watched,
  // signalFd. One descriptor that stays registered costs the kernel less per wake-up than
  // handing poll the three each time.
  int epollFd = -1;
  uint32_t busEventsWatched = 0;  // what epollFd waits for on the bus's descriptor

  std::mutex postMu;
  std::vector<std::function<void()>> posted;
  bool loopOpen = true;  // guarded by postMu

  // I/O thread only.
  std::vector<std::function<void()>> postedNow;  // the batch RunPosted works through
  // Timers by due time, and the signals watched through signalFd (-1 while none is).
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>>
      timers;
  int signalFd = -1;
  std::map<int, std::function<void()>> signalHandlers;

  std::atomic<uint64_t> nextTimerId{0};
};

}  // namespace hardenix::bus
