// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection's I/O thread: it owns sd-bus, runs posted work, processes what the bus brings
// and sleeps in epoll_wait with the bus lock let go, so that workers may send their replies. Also
// incoming signals (handed to the sinks), and starting and shutting down the loop.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "bus/connection_impl.h"

namespace hardenix::bus {

using conn::DisconnectedError;
using conn::ErrnoText;

namespace {
// sd_bus_process calls between two looks at posted work.
constexpr int kProcessBatch = 64;
// sd-bus says what it waits for in poll's terms, which epoll shares.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT);

Error WatchSignalError(int signo, int r) {
  return Error::Failed("watching signal " + std::to_string(signo) + ": " + ErrnoText(r));
}
}  // namespace

// Queues `fn` for the I/O thread; false (and `fn` untouched) once the loop has ended. Only
// the first piece of work after the loop took the queue wakes it: the loop reads the eventfd
// before it takes the queue, so a wake-up is pending for everything queued after that.
bool Loop::Post(std::function<void()>&& fn) {
  bool wake;
  {
    std::lock_guard lock(postMu);
    if (!loopOpen) return false;
    wake = posted.empty();
    posted.push_back(std::move(fn));
  }
  if (wake) WakeLoop();
  return true;
}

void Loop::WakeLoop() {
  uint64_t one = 1;
  ssize_t n = write(wakeFd, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

// ---- the loop -------------------------------------------------------------------------

void Connection::Impl::Run() {
  ioId = std::this_thread::get_id();
  std::unique_lock busLock(busMu);  // let go only while the loop sleeps
  bool busReady = true;             // sd-bus may have work: process it before sleeping
  for (;;) {
    loop.RunPosted();
    loop.RunDueTimers();
    if (stopRequested || lost) break;
    if (busReady) {
      int r = ProcessBatch();
      sinks.EndRun();
      if (r < 0 || lost) {
        lost = true;
        break;
      }
      if (r > 0) continue;  // more may be buffered: process before sleeping
    }
    // Posted work only sends (replies, calls, signals); it never brings sd-bus anything to
    // read, so a wake-up by the eventfd alone needs no pass through sd-bus.
    int woken = loop.Wait(busLock);
    if (woken < 0) {
      lost = true;
      break;
    }
    busReady = woken & Loop::kBusWoken;
    if (woken & Loop::kEventWoken) loop.ClearWakeUps();
    if (woken & Loop::kSignalWoken) loop.RunSignalHandlers();
  }
  Finish(busLock);
}

void Loop::RunPosted() {
  {
    std::lock_guard lock(postMu);
    postedNow.swap(posted);  // both keep their capacity from batch to batch
  }
  for (auto& fn : postedNow) {
    try {
      fn();
    } catch (...) {  // e.g. out of memory: drop this piece of work, keep the loop alive
    }
  }
  postedNow.clear();
}

// 1 when the batch ran out with work left, 0 when sd-bus is idle, < 0 when the
// connection is gone.
int Connection::Impl::ProcessBatch() {
  for (int i = 0; i < kProcessBatch; ++i) {
    int r = sd_bus_process(bus, nullptr);
    if (r <= 0) return r;
  }
  return 1;
}

// Sleeps until the bus or the eventfd wakes the loop; < 0 when the connection is unusable.
// Workers may send replies while it sleeps.
int Loop::Wait(std::unique_lock<std::mutex>& busLock) {
  const int events = sd_bus_get_events(bus);
  if (events < 0 || WatchBus(static_cast<uint32_t>(events)) < 0) return -1;
  const int timeoutMs = PollTimeoutMs();
  epoll_event ready[3];
  busLock.unlock();
  const int n = epoll_wait(epollFd, ready, 3, timeoutMs);
  busLock.lock();
  if (n < 0) return errno == EINTR ? kBusWoken : -1;
  int woken = n == 0 ? kBusWoken : 0;  // sd-bus's timeout has passed
  for (int i = 0; i < n; ++i) woken |= static_cast<int>(ready[i].data.u32);
  return woken;
}

int Loop::WatchBus(uint32_t events) {
  if (events == busEventsWatched) return 0;
  epoll_event watch{};
  watch.events = events;
  watch.data.u32 = kBusWoken;
  if (epoll_ctl(epollFd, EPOLL_CTL_MOD, sd_bus_get_fd(bus), &watch) < 0) return -errno;
  busEventsWatched = events;
  return 0;
}

int Loop::OpenWakeUps() {
  const int busFd = sd_bus_get_fd(bus);
  if (busFd < 0) return busFd;
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return -errno;
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd < 0) return -errno;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u32 = kEventWoken;
  epoll_event onBus{};  // what to wait for is set before each sleep
  onBus.data.u32 = kBusWoken;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wake) < 0 ||
      epoll_ctl(epollFd, EPOLL_CTL_ADD, busFd, &onBus) < 0) {
    return -errno;
  }
  return 0;
}

// Until sd-bus's next timeout or the next timer, whichever comes first; -1 for neither.
int Loop::PollTimeoutMs() {
  using std::chrono::microseconds;
  uint64_t busUntil = UINT64_MAX;  // CLOCK_MONOTONIC microseconds, as steady_clock on Linux
  if (sd_bus_get_timeout(bus, &busUntil) <= 0) busUntil = UINT64_MAX;
  if (busUntil == UINT64_MAX && timers.empty()) return -1;
  const auto now = std::chrono::steady_clock::now();
  auto wait = microseconds::max();
  if (busUntil != UINT64_MAX) {
    wait =
        microseconds(busUntil) - std::chrono::duration_cast<microseconds>(now.time_since_epoch());
  }
  if (!timers.empty()) {
    wait = std::min(wait, std::chrono::ceil<microseconds>(timers.begin()->first - now));
  }
  if (wait <= microseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Runs the timers that are due, each once, in order of their times.
void Loop::RunDueTimers() {
  const auto now = std::chrono::steady_clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    auto node = timers.extract(timers.begin());
    try {
      node.mapped().second();
    } catch (...) {  // a timer's failure is its own; the loop goes on
    }
  }
}

void Loop::EraseTimer(uint64_t id) {
  for (auto it = timers.begin(); it != timers.end(); ++it) {
    if (it->second.first == id) {
      timers.erase(it);
      return;
    }
  }
}

// Adds `signo` to the signals read from signalFd.
Result<void> Loop::WatchSignal(int signo, std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& [watched, handler] : signalHandlers) sigaddset(&set, watched);
  if (sigaddset(&set, signo) < 0) return Error::Failed("no such signal " + std::to_string(signo));
  const int fd = signalfd(signalFd, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return WatchSignalError(signo, -errno);
  if (signalFd < 0) {  // the first signal watched: the loop wakes for signalFd from now on
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u32 = kSignalWoken;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &watch) < 0) {
      const int r = -errno;
      close(fd);
      return WatchSignalError(signo, r);
    }
  }
  signalFd = fd;
  signalHandlers[signo] = std::move(fn);
  return {};
}

void Loop::RunSignalHandlers() {
  signalfd_siginfo info;
  while (read(signalFd, &info, sizeof info) == sizeof info) {
    auto it = signalHandlers.find(static_cast<int>(info.ssi_signo));
    if (it == signalHandlers.end()) continue;
    try {
      it->second();
    } catch (...) {
    }
  }
}

void Loop::ClearWakeUps() {
  uint64_t count;  // one read takes the whole counter
  ssize_t n = read(wakeFd, &count, sizeof count);
  (void)n;
}

void Loop::Close() {
  std::lock_guard lock(postMu);
  loopOpen = false;
}

void Loop::AddTimer(std::chrono::steady_clock::time_point when, uint64_t id,
                    std::function<void()> fn) {
  timers.emplace(when, std::make_pair(id, std::move(fn)));
}

void Loop::DropTimersAndSignals() {
  timers.clear();
  if (signalFd >= 0) close(signalFd);
  signalFd = -1;
}

// Runs work posted before the loop closed, then closes the bus and fails what is left.
void Connection::Impl::Finish(std::unique_lock<std::mutex>& busLock) {
  loop.Close();
  loop.RunPosted();
  router.ReleasePaths();
  sd_bus_flush_close_unref(bus);
  bus = nullptr;  // workers finishing later find no bus to answer on
  busLock.unlock();
  loop.DropTimersAndSignals();
  if (lost) RunDisconnectCallbacks();
  router.DropAwaitingUser();
  out.FailPending();
}

void Connection::Impl::RunDisconnectCallbacks() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(disconnectMu);
    disconnected = true;
    callbacks.swap(onDisconnect);
  }
  for (auto& fn : callbacks) {
    try {
      fn();
    } catch (...) {
    }
  }
}

// ---- signals in ----------------------------------------------------------------------

int Connection::Impl::OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  try {
    static_cast<Impl*>(userdata)->Filter(m);
  } catch (...) {
  }
  return 0;  // let sd-bus go on with its own handling
}

void Connection::Impl::Filter(sd_bus_message* m) {
  if (!sd_bus_message_is_signal(m, nullptr, nullptr)) return;
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
    lost = true;
    return;
  }
  sinks.Deliver(m);
}

uint64_t SignalSinks::Add(Sink sink, RunEnd runEnd) {
  auto entry = std::make_shared<const Entry>(Entry{std::move(sink), std::move(runEnd)});
  std::lock_guard lock(sinksMu);
  uint64_t id = ++nextSinkId;
  sinks[id] = std::move(entry);
  return id;
}

void SignalSinks::Remove(uint64_t id, bool onIoThread) {
  // Off the I/O thread, wait for a delivery in progress so the sink is never called after
  // this returns. On the I/O thread (a sink removing itself) there is none to wait for.
  std::unique_lock<std::mutex> delivering;
  if (!onIoThread) delivering = std::unique_lock(deliveryMu);
  std::lock_guard lock(sinksMu);
  sinks.erase(id);
}

void SignalSinks::Deliver(sd_bus_message* m) {
  std::lock_guard delivering(deliveryMu);
  {
    std::lock_guard lock(sinksMu);
    for (const auto& [id, sink] : sinks) targets.push_back(sink);
  }
  Message signal;
  if (!targets.empty() && wire::Snapshot(m, signal) >= 0) {
    delivered = true;
    for (size_t i = 0; i < targets.size(); ++i) {
      try {
        targets[i]->sink(signal, i + 1 == targets.size());
      } catch (...) {
      }
    }
  }
  targets.clear();
}

void SignalSinks::EndRun() {
  if (!delivered) return;  // most runs bring no signal: no lock taken for them
  delivered = false;
  std::lock_guard delivering(deliveryMu);
  {
    std::lock_guard lock(sinksMu);
    for (const auto& [id, entry] : sinks) {
      if (entry->runEnd) targets.push_back(entry);
    }
  }
  for (const auto& entry : targets) {
    try {
      entry->runEnd();
    } catch (...) {
    }
  }
  targets.clear();
}

// ---- life cycle -------------------------------------------------------------------------

// Takes over a started sd-bus connection: waits for Hello, hooks in, starts the loop.
Result<std::unique_ptr<Connection::Impl>> Connection::Impl::Start(sd_bus* bus) {
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  const char* unique = nullptr;
  int r = sd_bus_set_exit_on_disconnect(bus, 0);
  if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);  // waits for the Hello reply
  if (r >= 0) r = sd_bus_add_fallback(bus, nullptr, "/", CallRouter::OnCall, &impl->router);
  if (r >= 0) r = sd_bus_add_filter(bus, nullptr, OnMessage, impl.get());
  if (r >= 0) r = impl->loop.OpenWakeUps();
  if (r < 0) {
    impl->loop.CloseWakeUps();
    impl->bus = nullptr;
    sd_bus_flush_close_unref(bus);
    return Error::Failed(ErrnoText(r));
  }
  impl->uniqueName = unique;
  impl->io = std::thread([raw = impl.get()] { raw->Run(); });
  impl->ioId = impl->io.get_id();
  return impl;
}

Result<std::shared_ptr<Connection>> Connection::Impl::Wrap(Result<std::unique_ptr<Impl>> impl,
                                                           const std::string& what) {
  if (!impl) return Error::Failed("connecting to " + what + ": " + impl.error().text());
  return std::shared_ptr<Connection>(new Connection(std::move(impl).value()));
}

// Lets running calls finish and answers them, then stops the loop and closes the bus.
void Connection::Impl::Shutdown() {
  router.RefuseCalls();
  pool.WaitIdle();
  loop.Post([this] { stopRequested = true; });
  if (io.joinable()) io.join();
  pool.Shutdown();
  loop.CloseWakeUps();
}

void Loop::CloseWakeUps() {
  if (epollFd >= 0) close(epollFd);
  if (wakeFd >= 0) close(wakeFd);
  epollFd = wakeFd = -1;
}

}  // namespace hardenix::bus
