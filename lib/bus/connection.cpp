// SPDX-License-Identifier: LGPL-2.1-or-later
// One bus connection owned by one I/O thread (see connection.h): making connections and the
// public face of a connection. How its parts work: connection_impl.h.
#include "hardenix/bus/connection.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "bus/connection_impl.h"
#include "hardenix/bus/queue.h"

namespace hardenix::bus {

namespace {

using conn::CheckNames;
using conn::DisconnectedError;
using conn::ErrnoText;

static_assert(Connection::kFloodWorkers == WorkerPool::FloodLimit(Connection::kMaxWorkers));

constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// The value of the environment variable `name`; empty when it is unset.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// `value` as a D-Bus address value: bytes other than the plain ones as %xx.
std::string addressValue(const std::string& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  for (unsigned char c : value) {
    if (std::isalnum(c) || std::strchr("-_/.\\*", c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += {'%', kHex[c >> 4], kHex[c & 0xf]};
    }
  }
  return escaped;
}

// The address of the system bus: DBUS_SYSTEM_BUS_ADDRESS, or the standard one.
Result<std::string> systemBusAddress() {
  std::string address = environment("DBUS_SYSTEM_BUS_ADDRESS");
  return address.empty() ? kSystemBusAddress : address;
}

// The address of the session bus: DBUS_SESSION_BUS_ADDRESS, or the user's bus in
// XDG_RUNTIME_DIR.
Result<std::string> sessionBusAddress() {
  if (std::string address = environment("DBUS_SESSION_BUS_ADDRESS"); !address.empty()) {
    return address;
  }
  const std::string runtimeDir = environment("XDG_RUNTIME_DIR");
  if (runtimeDir.empty()) {
    return Error::Failed("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
  }
  return "unix:path=" + addressValue(runtimeDir + "/bus");
}

// A started connection to `address`, a bus (Hello sent) unless sd-bus fails.
Result<sd_bus*> StartBus(const std::string& address, const ConnectionOptions& options) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_negotiate_fds(bus, options.acceptFds);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return Error::Failed(ErrnoText(r));
  }
  return bus;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_->OnIoThread() || impl_->pool.OnWorker()) {
    // Destroyed from its own loop or handler: it cannot wait for itself. Stop the loop and
    // leave the small state to the threads that still use it.
    impl_->loop.Post([impl = impl_.get()] { impl->stopRequested = true; });
    if (impl_->io.joinable()) impl_->io.detach();
    impl_.release();  // NOLINT: intentionally leaked
    return;
  }
  impl_->Shutdown();
}

namespace {
// A bus the process shares one connection to: its name in errors, where it is, and the
// connection once made.
struct SharedBus {
  const char* label;
  Result<std::string> (*address)();
  std::mutex mu;
  ConnectionOptions options;
  std::shared_ptr<Connection>* shared = nullptr;  // never destroyed: never closed
};
SharedBus& TheSystemBus() {
  static auto* system = new SharedBus{.label = "the system bus", .address = systemBusAddress};
  return *system;
}
SharedBus& TheSessionBus() {
  static auto* session = new SharedBus{.label = "the session bus", .address = sessionBusAddress};
  return *session;
}
}  // namespace

Result<std::shared_ptr<Connection>> Connection::openShared(Shared which,
                                                           ConnectionOptions options) {
  SharedBus& bus = which == Shared::kSystem ? TheSystemBus() : TheSessionBus();
  const std::string label = bus.label;
  auto address = bus.address();
  if (!address) return Error::Failed("connecting to " + label + ": " + address.error().text());
  auto started = StartBus(*address, options);
  if (!started) return Error::Failed("connecting to " + label + ": " + started.error().text());
  return Impl::Wrap(Impl::Start(started.value()), label);
}

Result<std::shared_ptr<Connection>> Connection::shared(Shared which) {
  SharedBus& bus = which == Shared::kSystem ? TheSystemBus() : TheSessionBus();
  std::lock_guard lock(bus.mu);
  if (bus.shared) return *bus.shared;
  auto conn = openShared(which, bus.options);
  if (!conn) return conn;
  conn.value()->impl_->io.detach();  // never joined: the connection lives as long as the process
  bus.shared = new std::shared_ptr<Connection>(conn.value());
  return conn;
}

Result<std::shared_ptr<Connection>> Connection::System() {
  return shared(Shared::kSystem);
}

Result<std::shared_ptr<Connection>> Connection::Session() {
  return shared(Shared::kSession);
}

Result<void> Connection::ConfigureSystem(ConnectionOptions options) {
  SharedBus& system = TheSystemBus();
  std::lock_guard lock(system.mu);
  if (system.shared) return Error::Failed("the system bus connection is made already");
  system.options = options;
  return {};
}

Result<std::shared_ptr<Connection>> Connection::OpenSystem(ConnectionOptions options) {
  return openShared(Shared::kSystem, options);
}

Result<std::shared_ptr<Connection>> Connection::OpenSession(ConnectionOptions options) {
  return openShared(Shared::kSession, options);
}

Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address,
                                                     ConnectionOptions options) {
  auto bus = StartBus(address, options);
  if (!bus) return Error::Failed("connecting to " + address + ": " + bus.error().text());
  return Impl::Wrap(Impl::Start(bus.value()), address);
}

Result<std::shared_ptr<Connection>> Connection::OpenSystemOn(Remote kind,
                                                             const std::string& where) {
  sd_bus* bus = nullptr;
  const int r = kind == Remote::kHost ? sd_bus_open_system_remote(&bus, where.c_str())
                                      : sd_bus_open_system_machine(&bus, where.c_str());
  if (r < 0) return Error::Failed("connecting to the system bus of " + where + ": " + ErrnoText(r));
  return Impl::Wrap(Impl::Start(bus), "the system bus of " + where);
}

const std::string& Connection::UniqueName() const {
  return impl_->uniqueName;
}

Result<Message> Connection::Call(MethodCall call) {
  if (impl_->OnIoThread()) {
#ifndef NDEBUG
    if (sd_bus_message* running = impl_->router.RunningHere()) {
      std::fprintf(stderr, "bus: %s.%s runs on the I/O thread and made a blocking call to %s.%s\n",
                   conn::OrEmpty(sd_bus_message_get_interface(running)),
                   conn::OrEmpty(sd_bus_message_get_member(running)), call.interface.c_str(),
                   call.member.c_str());
    }
#endif
    return Error::Failed("a blocking call cannot run on the connection's own I/O thread");
  }
  auto promise = std::make_shared<std::promise<Result<Message>>>();
  auto future = promise->get_future();
  CallAsync(std::move(call),
            [promise](Result<Message> result) { promise->set_value(std::move(result)); });
  return future.get();
}

namespace {

// A blocking call made with CallDirect, held on the caller's stack: the reply goes straight
// to the caller's body on the I/O thread, which then wakes the caller.
class DirectCall final : public Outgoing::Pending {
 public:
  DirectCall(const CallHeader& header, CallBody& body) : header(header), body(body) {}

  void Start(Outgoing& out) { out.StartCall(header, body, *this); }
  void Answered(Outgoing& out, sd_bus_message* m) override {
    try {
      Hand(out, m);
    } catch (const std::exception& e) {  // e.g. out of memory: the caller must still wake
      outcome = Error::Failed(e.what());
    }
    Finish();
  }
  void Failed(const Error& err) override {
    outcome = err;
    Finish();
  }
  // Waits until the call has ended.
  Result<void> Wait() {
    std::unique_lock lock(mu);
    ended.wait(lock, [this] { return done; });
    return std::move(outcome);
  }

 private:
  // The reply to the body: read directly when it is a method return the body can read, else
  // decoded; an error reply is the call's error.
  void Hand(Outgoing& out, sd_bus_message* m) {
    if (!m) {
      Message empty;
      empty.type = MessageType::kMethodReturn;
      return body.Take(std::move(empty));
    }
    if (IsMethodReturn(m) && ReadDirectly(m)) return;
    Result<Message> reply = out.ReplyResult(m);
    if (!reply) {
      outcome = std::move(reply).error();
      return;
    }
    body.Take(std::move(reply).value());
  }
  static bool IsMethodReturn(sd_bus_message* m) {
    uint8_t type = 0;
    return sd_bus_message_get_type(m, &type) >= 0 && type == SD_BUS_MESSAGE_METHOD_RETURN;
  }
  bool ReadDirectly(sd_bus_message* m) {
    MessageReader in(m);
    return body.Read(in);
  }
  // The caller may return, and this record vanish, as soon as the lock is let go.
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
    ended.notify_one();
  }

  const CallHeader& header;
  CallBody& body;
  Result<void> outcome;
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
};

// When sd-bus next needs to run (CLOCK_MONOTONIC microseconds); UINT64_MAX for never.
uint64_t Deadline(sd_bus* bus) {
  uint64_t due = UINT64_MAX;
  return sd_bus_get_timeout(bus, &due) > 0 ? due : UINT64_MAX;
}

}  // namespace

// The caller sends its call itself when the bus lock is free (the I/O thread sleeps), as a
// worker sends its reply; when the lock is taken the I/O thread, awake anyway, sends it. Either
// way the caller sleeps until the I/O thread has read the reply into its body.
Result<void> Connection::CallDirect(const CallHeader& header, CallBody& body) {
  Impl* impl = impl_.get();
  if (impl->OnIoThread()) {
    return Error::Failed("a blocking call cannot run on the connection's own I/O thread");
  }
  DirectCall call(header, body);
  if (std::unique_lock lock(impl->busMu, std::try_to_lock); lock) {
    if (!impl->bus) return DisconnectedError();
    // The sleeping loop learns of a nearer timeout, or of what the socket did not take, only
    // when woken.
    const uint64_t due = header.timeoutUsec ? Deadline(impl->bus) : UINT64_MAX;
    call.Start(impl->out);
    const int events = sd_bus_get_events(impl->bus);
    if ((header.timeoutUsec && Deadline(impl->bus) < due) || (events > 0 && (events & POLLOUT))) {
      impl->loop.WakeLoop();
    }
  } else if (!impl->loop.Post([impl, &call] { call.Start(impl->out); })) {
    return DisconnectedError();
  }
  return call.Wait();
}

void Connection::CallAsync(MethodCall call, std::function<void(Result<Message>)> done) {
  auto shared = std::make_shared<std::function<void(Result<Message>)>>(std::move(done));
  Impl* impl = impl_.get();
  auto start = [impl, call = std::move(call), shared] {
    impl->out.StartCall(call, std::move(*shared));
  };
  if (!impl->loop.Post(std::move(start))) {
    (*shared)(DisconnectedError());
  }
}

Result<void> Connection::Emit(const std::string& path, const std::string& interface,
                              const std::string& member, std::vector<Variant> body) {
  if (auto named = CheckNames("", path, interface, member, true); !named) return named;
  Impl* impl = impl_.get();
  if (impl->OnIoThread()) return impl->out.SendSignal(path, interface, member, body);
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  bool posted = impl->loop.Post([=, body = std::move(body)] {
    promise->set_value(impl->out.SendSignal(path, interface, member, body));
  });
  if (!posted) return DisconnectedError();
  return future.get();
}

uint64_t Connection::AddSignalSink(std::function<void(const Message&)> sink) {
  return impl_->sinks.Add([sink = std::move(sink)](Message& signal, bool) { sink(signal); });
}

uint64_t Connection::AddSignalQueue(std::shared_ptr<Queue<Message>> queue) {
  using Waking = Queue<Message>::Waking;
  auto push = [queue](Message& signal, bool last) {
    if (last) {
      queue->TryPush(std::move(signal), Waking::Later);
    } else {
      queue->TryPush(signal, Waking::Later);
    }
  };
  return impl_->sinks.Add(std::move(push), [queue] { queue->Wake(); });
}

void Connection::RemoveSignalSink(uint64_t id) {
  impl_->sinks.Remove(id, impl_->OnIoThread());
}

Result<void> Connection::AddMatch(const std::string& rule) {
  return impl_->out.AddMatch(*this, rule);
}

Result<void> Connection::RemoveMatch(const std::string& rule) {
  return impl_->out.RemoveMatch(*this, rule);
}

void Connection::OnDisconnect(std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->disconnectMu);
    if (!impl_->disconnected) {
      impl_->onDisconnect.push_back(std::move(fn));
      return;
    }
  }
  fn();  // already lost: run at once
}

uint64_t Connection::RunAt(std::chrono::steady_clock::time_point when, std::function<void()> fn) {
  Impl* impl = impl_.get();
  const uint64_t id = impl->loop.NewTimerId();
  if (impl->OnIoThread()) {
    impl->loop.AddTimer(when, id, std::move(fn));
    return id;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  const bool posted = impl->loop.Post(
      [impl, id, when, shared] { impl->loop.AddTimer(when, id, std::move(*shared)); });
  return posted ? id : 0;
}

void Connection::CancelTimer(uint64_t id) {
  Impl* impl = impl_.get();
  if (impl->OnIoThread()) return impl->loop.EraseTimer(id);
  // Once this work has run, the timer is gone and its function, if it ran, has returned.
  auto erased = std::make_shared<std::promise<void>>();
  auto future = erased->get_future();
  if (!impl->loop.Post([impl, id, erased] {
        impl->loop.EraseTimer(id);
        erased->set_value();
      })) {
    return;  // the loop has ended: no timer runs any more
  }
  future.wait();
}

Result<void> Connection::OnSignal(int signo, std::function<void()> fn) {
  Impl* impl = impl_.get();
  if (impl->OnIoThread()) return impl->loop.WatchSignal(signo, std::move(fn));
  auto result = std::make_shared<std::promise<Result<void>>>();
  auto future = result->get_future();
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!impl->loop.Post([impl, signo, shared, result] {
        result->set_value(impl->loop.WatchSignal(signo, std::move(*shared)));
      })) {
    return DisconnectedError();
  }
  return future.get();
}

size_t Connection::CallsInFlight() const {
  return impl_->pool.Pending() + impl_->router.AwaitingUser();
}

bool Connection::FinishCalls(std::chrono::nanoseconds limit) {
  Impl* impl = impl_.get();
  if (impl->OnIoThread() || impl->pool.OnWorker()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Calls waiting for their caller's user go to the pool once it is known.
  while (impl->router.AwaitingUser() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->pool.WaitIdleFor(deadline - std::chrono::steady_clock::now())) return false;
  // Each finished call posted its reply before leaving the pool; work posted now runs after
  // those replies were handed to sd-bus, and the flush writes out what sd-bus still holds.
  auto flushed = std::make_shared<std::promise<bool>>();
  auto future = flushed->get_future();
  if (!impl->loop.Post([impl, flushed] { flushed->set_value(sd_bus_flush(impl->bus) >= 0); })) {
    return false;
  }
  if (future.wait_until(deadline) != std::future_status::ready) return false;
  return future.get();
}

void Connection::SetMaxWorkers(size_t maxWorkers) {
  impl_->pool.SetMaxWorkers(maxWorkers);
}

void Connection::SetCallLimits(size_t perCaller, size_t perUser) {
  impl_->router.SetCallLimits(perCaller, perUser);
}

}  // namespace hardenix::bus
