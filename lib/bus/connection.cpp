// SPDX-License-Identifier: LGPL-2.1-or-later
// One bus connection owned by one I/O thread (see connection.h).
//
// Threads and ownership:
//  - The I/O thread owns sd-bus: it holds the bus lock except while it sleeps in poll. Other
//    threads hand it closures through Post(), which queues them and wakes the loop through an
//    eventfd. The one exception is a worker's reply, which the worker sends itself under the
//    bus lock (see RunCall).
//  - Incoming calls are routed, counted against their caller and user, checked and decoded on
//    the I/O thread and run on the worker pool. The received message is released once decoded:
//    a reply is made from the call's serial and sender alone (see StandIn).
//  - Outgoing calls are started on the I/O thread; their completion runs there as well.
//  - The export table and the signal sinks have their own locks, so any thread may change them.
#include "hardenix/bus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "hardenix/bus/call_limiter.h"
#include "hardenix/bus/wire.h"
#include "hardenix/bus/worker_pool.h"

namespace bus {

namespace {

using wire::MessagePtr;

static_assert(Connection::kFloodWorkers == WorkerPool::FloodLimit(Connection::kMaxWorkers));

// Idle workers exit after this long, so an idle daemon holds no extra threads.
constexpr std::chrono::seconds kWorkerIdleTimeout{5};
// sd_bus_process calls between two looks at posted work.
constexpr int kProcessBatch = 64;
// Callers' users asked of the bus driver at once. The bus lets a connection await at most 128
// replies; the workers' own calls (kMaxWorkers) and these stay within that.
constexpr size_t kMaxUserLookups = 16;
static_assert(Connection::kMaxWorkers + kMaxUserLookups < 128);

constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";
constexpr char kCallerLimitText[] =
    "Too many calls of this connection are waiting or running; try again later.";
constexpr char kUserLimitText[] =
    "Too many calls of this user are waiting or running; try again later.";
constexpr char kUnknownUserText[] = "The Unix user of the caller could not be determined.";

std::string ErrnoText(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

Error DisconnectedError() {
  return Error::WithMessage(kErrorDisconnected, "Connection closed");
}

// The error for a failed sd-bus call: Disconnected once the connection is gone.
Err TransportErr(int negativeErrno) {
  if (negativeErrno == -ENOTCONN || negativeErrno == -ECONNRESET) {
    return Err::FromBus(DisconnectedError());
  }
  return Err::Msg(ErrnoText(negativeErrno));
}

// Checks the names of a call or signal before sd-bus sees them.
MaybeErr CheckNames(const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member,
                    bool interfaceRequired) {
  if (!destination.empty() && !IsValidBusName(destination)) {
    return Err::Msg("invalid bus name '" + destination + "'");
  }
  if (!IsValidObjectPath(path)) return Err::Msg("invalid object path '" + path + "'");
  if ((interfaceRequired || !interface.empty()) && !IsValidInterfaceName(interface)) {
    return Err::Msg("invalid interface name '" + interface + "'");
  }
  if (!IsValidMemberName(member)) return Err::Msg("invalid member name '" + member + "'");
  return std::nullopt;
}

// True when `got` is the concatenation of `method`'s in-argument signatures.
bool SignatureMatches(const Method& method, std::string_view got) {
  for (const auto& one : method.inSignatures) {
    if (got.substr(0, one.size()) != one) return false;
    got.remove_prefix(one.size());
  }
  return got.empty();
}

const char* OrEmpty(const char* s) {
  return s ? s : "";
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
    return Err::Msg(ErrnoText(r));
  }
  return bus;
}

// Where an incoming call goes, or the error that answers it.
struct Route {
  std::shared_ptr<const MethodTable> table;  // keeps `method` alive while the call runs
  const Method* method = nullptr;
  Error error;
};

}  // namespace

struct Connection::Impl {
  using Done = std::function<void(Result<Message>)>;
  struct OutCall {
    Impl* impl;
    uint64_t token;
    Done done;
  };
  // An accepted call on its way: read on the I/O thread, run and answered on a worker (or
  // answered by the loop, see RunCall). The caller (`call.sender`) and the call's serial are
  // all that its reply needs of the received message.
  struct Incoming {
    uint64_t replyCookie = 0;  // the call's serial; 0 when the caller wants no reply
    std::optional<uid_t> uid;  // the caller's user, once the call counts against it
    std::shared_ptr<const MethodTable> table;  // keeps `method` alive while the call runs
    const Method* method = nullptr;
    Message call;
    Reply reply;
  };

  // Held by the I/O thread except while it sleeps in poll, and by a worker sending its reply:
  // one thread at a time touches sd-bus, its messages and their reference counts.
  std::mutex busMu;
  sd_bus* bus = nullptr;  // null once the connection has ended
  std::string uniqueName;
  int wakeFd = -1;
  std::thread io;
  std::atomic<std::thread::id> ioId;
  WorkerPool pool{kMaxWorkers, kWorkerIdleTimeout};
  CallLimiter limiter{{kMaxCallsPerCaller, kMaxCallsPerUser}};
  std::atomic<bool> refusingCalls{false};
  std::atomic<size_t> awaitingUserCount{0};  // accepted calls waiting for their caller's user

  std::mutex postMu;
  std::vector<std::function<void()>> posted;
  bool loopOpen = true;  // guarded by postMu

  std::mutex exportMu;
  std::map<std::string, std::map<std::string, std::shared_ptr<const MethodTable>, std::less<>>,
           std::less<>>
      exports;

  std::mutex sinksMu;
  std::mutex deliveryMu;  // held while the I/O thread calls sinks
  std::map<uint64_t, std::shared_ptr<std::function<void(const Message&)>>> sinks;
  uint64_t nextSinkId = 0;

  std::mutex disconnectMu;
  std::vector<std::function<void()>> onDisconnect;
  bool disconnected = false;  // guarded by disconnectMu

  // I/O thread only.
  bool stopRequested = false;
  bool lost = false;
  uint64_t nextToken = 0;
  std::vector<std::function<void()>> postedNow;  // the batch RunPosted works through
  std::unordered_map<uint64_t, std::unique_ptr<OutCall>> outgoing;
  // Accepted calls by caller, while the caller's user is asked of the bus driver.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Incoming>>> awaitingUser;
  std::deque<std::string> userLookupsDue;  // callers whose user is to be asked, in order
  size_t userLookupsRunning = 0;

  bool OnIoThread() const { return std::this_thread::get_id() == ioId.load(); }

  // Queues `fn` for the I/O thread; false (and `fn` untouched) once the loop has ended. Only
  // the first piece of work after the loop took the queue wakes it: the loop reads the eventfd
  // before it takes the queue, so a wake-up is pending for everything queued after that.
  bool Post(std::function<void()>&& fn) {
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

  void WakeLoop() {
    uint64_t one = 1;
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;  // a full counter still wakes the loop
  }

  // ---- the loop -------------------------------------------------------------------------

  void Run() {
    ioId = std::this_thread::get_id();
    std::unique_lock busLock(busMu);  // let go only while the loop sleeps in poll
    bool busReady = true;             // sd-bus may have work: process it before sleeping
    for (;;) {
      RunPosted();
      if (stopRequested || lost) break;
      if (busReady) {
        int r = ProcessBatch();
        if (r < 0 || lost) {
          lost = true;
          break;
        }
        if (r > 0) continue;  // more may be buffered: process before sleeping
      }
      // Posted work only sends (replies, calls, signals); it never brings sd-bus anything to
      // read, so a wake-up by the eventfd alone needs no pass through sd-bus.
      int woken = Wait(busLock);
      if (woken < 0) {
        lost = true;
        break;
      }
      busReady = woken & kBusWoken;
      if (woken & kEventWoken) {
        uint64_t count;  // one read takes the whole counter
        ssize_t n = read(wakeFd, &count, sizeof count);
        (void)n;
      }
    }
    Finish(busLock);
  }

  void RunPosted() {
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
  int ProcessBatch() {
    for (int i = 0; i < kProcessBatch; ++i) {
      int r = sd_bus_process(bus, nullptr);
      if (r <= 0) return r;
    }
    return 1;
  }

  // What woke Wait: sd-bus may have work (its fd is ready, its timeout passed, or poll was
  // interrupted), and/or work was posted.
  static constexpr int kBusWoken = 1;
  static constexpr int kEventWoken = 2;

  // Sleeps until the bus or the eventfd wakes the loop; < 0 when the connection is unusable.
  // Workers may send replies while it sleeps.
  int Wait(std::unique_lock<std::mutex>& busLock) {
    int fd = sd_bus_get_fd(bus);
    int events = sd_bus_get_events(bus);
    if (fd < 0 || events < 0) return -1;
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
    const int timeoutMs = PollTimeoutMs();
    busLock.unlock();
    int r = poll(fds, 2, timeoutMs);
    busLock.lock();
    if (r < 0) return errno == EINTR ? kBusWoken : -1;
    return (r == 0 || fds[0].revents != 0 ? kBusWoken : 0) |
           (fds[1].revents != 0 ? kEventWoken : 0);
  }

  int PollTimeoutMs() {
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &until) <= 0 || until == UINT64_MAX) return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    if (until <= now) return 0;
    uint64_t ms = (until - now + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Runs work posted before the loop closed, then closes the bus and fails what is left.
  void Finish(std::unique_lock<std::mutex>& busLock) {
    {
      std::lock_guard lock(postMu);
      loopOpen = false;
    }
    RunPosted();
    sd_bus_flush_close_unref(bus);
    bus = nullptr;  // workers finishing later find no bus to answer on
    busLock.unlock();
    if (lost) RunDisconnectCallbacks();
    awaitingUser.clear();  // no bus left to answer them on, nor to ask about their callers
    userLookupsDue.clear();
    awaitingUserCount = 0;
    auto left = std::move(outgoing);
    for (auto& [token, call] : left) Complete(*call, Err::FromBus(DisconnectedError()));
  }

  void RunDisconnectCallbacks() {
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

  // ---- incoming calls ---------------------------------------------------------------------

  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    try {
      self->Dispatch(m);
    } catch (...) {
      try {
        self->ReplyError(m, Error::WithMessage(kErrorFailed, "internal error"));
      } catch (...) {
      }
    }
    return 1;  // every call is ours, answered now or later
  }

  Route Resolve(std::string_view path, std::string_view interface, std::string_view member) {
    Route route;
    std::lock_guard lock(exportMu);
    auto byPath = exports.find(path);
    if (byPath == exports.end()) {
      route.error =
          Error::WithMessage(kErrorUnknownObject, "Unknown object '" + std::string(path) + "'.");
      return route;
    }
    for (const auto& [name, table] : byPath->second) {
      if (!interface.empty() && name != interface) continue;
      auto it = table->find(member);
      if (it != table->end() && it->second.busMethod) {
        route.table = table;
        route.method = &it->second;
        return route;
      }
      if (!interface.empty()) break;
    }
    if (!interface.empty() && !byPath->second.count(interface)) {
      route.error = Error::WithMessage(kErrorUnknownInterface,
                                       "Unknown interface '" + std::string(interface) + "'.");
    } else {
      route.error = Error::WithMessage(
          kErrorUnknownMethod, "Unknown method '" + std::string(member) + "' or interface '" +
                                   std::string(interface) + "'.");
    }
    return route;
  }

  void Dispatch(sd_bus_message* m) {
    const char* path = sd_bus_message_get_path(m);
    const char* interface = sd_bus_message_get_interface(m);
    const char* member = sd_bus_message_get_member(m);
    Route route = Resolve(OrEmpty(path), OrEmpty(interface), OrEmpty(member));
    if (route.error) return ReplyError(m, route.error);
    if (refusingCalls) return ReplyError(m, ClosingError());
    const std::string got = OrEmpty(sd_bus_message_get_signature(m, 1));
    auto invalidArgs = [&] {
      return Error::WithMessage(kErrorInvalidArgs, "Invalid arguments '" + got + "', expecting '" +
                                                       route.method->InSignature() + "'.");
    };
    if (!SignatureMatches(*route.method, got)) return ReplyError(m, invalidArgs());
    // Counted before its arguments are decoded, so that a refused call costs no copy of them.
    const std::string caller = OrEmpty(sd_bus_message_get_sender(m));
    if (!limiter.EnterCaller(caller)) {
      return ReplyError(m, Error::WithMessage(kErrorLimitsExceeded, kCallerLimitText));
    }
    auto in = std::make_unique<Incoming>();
    if (ReadCall(m, *route.method, in->call) < 0) {
      limiter.Leave(caller, std::nullopt);
      return ReplyError(m, invalidArgs());
    }
    if (sd_bus_message_get_expect_reply(m) > 0) sd_bus_message_get_cookie(m, &in->replyCookie);
    in->table = std::move(route.table);
    in->method = route.method;
    if (caller.empty()) return Submit(std::move(in));  // no bus driver to ask about it
    if (auto uid = limiter.UserOf(caller)) return Admit(std::move(in), *uid);
    AwaitUser(std::move(in));
  }

  static Error ClosingError() {
    return Error::WithMessage(kErrorFailed, "The connection is closing.");
  }

  // Runs an accepted call whose caller's user is known, unless that user has its bound's worth
  // of calls already.
  void Admit(std::unique_ptr<Incoming> in, uid_t uid) {
    if (refusingCalls) return Refuse(std::move(in), ClosingError());
    if (!limiter.EnterUser(uid)) {
      return Refuse(std::move(in), Error::WithMessage(kErrorLimitsExceeded, kUserLimitText));
    }
    in->uid = uid;
    Submit(std::move(in));
  }

  void Submit(std::unique_ptr<Incoming> in) {
    // The job owns the call until it is answered; a job of two pointers needs no allocation.
    Incoming* job = in.release();
    pool.Submit(job->method, [this, job] { RunCall(std::unique_ptr<Incoming>(job)); });
  }

  // Answers an accepted call that will not run (on the I/O thread).
  void Refuse(std::unique_ptr<Incoming> in, Error why) {
    limiter.Leave(in->call.sender, in->uid);
    in->reply.error = std::move(why);
    if (in->replyCookie != 0 && bus) SendReply(*in);
  }

  // Holds an accepted call until the bus driver has told its caller's user.
  void AwaitUser(std::unique_ptr<Incoming> in) {
    const std::string caller = in->call.sender;
    auto& waiting = awaitingUser[caller];
    waiting.push_back(std::move(in));
    ++awaitingUserCount;
    if (waiting.size() > 1) return;  // asked already
    userLookupsDue.push_back(caller);
    StartUserLookups();
  }

  void StartUserLookups() {
    while (userLookupsRunning < kMaxUserLookups && !userLookupsDue.empty()) {
      std::string caller = std::move(userLookupsDue.front());
      userLookupsDue.pop_front();
      ++userLookupsRunning;
      MethodCall ask{"org.freedesktop.DBus",
                     "/org/freedesktop/DBus",
                     "org.freedesktop.DBus",
                     "GetConnectionUnixUser",
                     {Variant::String(caller)}};
      StartCall(ask, [this, caller](Result<Message> answer) { UserLearned(caller, answer); });
    }
  }

  // The bus driver's answer about `caller`: its waiting calls run, or are refused when no
  // user came back (the caller has gone, mostly).
  void UserLearned(const std::string& caller, const Result<Message>& answer) {
    --userLookupsRunning;
    uint32_t uid = 0;
    const bool known = answer.ok() && answer->body.size() == 1 && FromVariant(answer->body[0], uid);
    if (known) limiter.LearnUser(caller, uid);
    auto node = awaitingUser.extract(caller);
    if (!node.empty()) {
      for (auto& in : node.mapped()) {
        --awaitingUserCount;
        if (known) {
          Admit(std::move(in), uid);
        } else {
          Refuse(std::move(in), Error::WithMessage(kErrorLimitsExceeded, kUnknownUserText));
        }
      }
    }
    StartUserLookups();
  }

  // What the handler needs of the call: the sender and the body, and the header fields only
  // for handlers that take the whole message.
  static int ReadCall(sd_bus_message* m, const Method& method, Message& call) {
    if (method.takesMessage) return wire::Snapshot(m, call);
    call.sender = OrEmpty(sd_bus_message_get_sender(m));
    return wire::ReadBody(m, call.body);
  }

  // sd-bus makes a reply from the call it answers, of which it takes the serial (and the sender,
  // as the reply's destination). The received call is not kept, its arguments may be large: a
  // reply is made from an empty stand-in sealed with the call's serial, and addressed here.
  MessagePtr StandIn(uint64_t cookie) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, nullptr, "/", nullptr, "Call");
    MessagePtr m(raw);
    if (r >= 0) r = sd_bus_message_seal(raw, cookie, 0);
    if (r < 0) return nullptr;
    return m;
  }

  // Sends `answer` to `caller` unless sd-bus has addressed it already (a reply made from the
  // received call).
  int SendTo(sd_bus_message* answer, const std::string& caller) {
    int r = 0;
    if (!caller.empty() && !sd_bus_message_get_destination(answer)) {
      r = sd_bus_message_set_destination(answer, caller.c_str());
    }
    if (r >= 0) r = sd_bus_send(bus, answer, nullptr);
    return r;
  }

  // Runs on a worker: the handler, then its reply. The worker sends the reply itself, under
  // the bus lock, rather than waking the I/O thread for it: a thread hand-over costs more than
  // the send, and one call's latency holds two of them otherwise.
  // When the lock is taken, mostly by the I/O thread at work (and so awake anyway), the reply
  // goes to the loop rather than making the worker sleep on the lock.
  void RunCall(std::unique_ptr<Incoming> in) {
    in->reply = Invoke(*in->method, in->call);
    limiter.Leave(in->call.sender, in->uid);
    if (in->replyCookie == 0) return;
    std::unique_lock lock(busMu, std::try_to_lock);
    if (!lock) return HandReplyToLoop(std::move(in));
    if (!bus) return;  // the connection has ended and released the call message
    SendReply(*in);
    // What the socket did not take waits in sd-bus; the sleeping loop must watch for room.
    int events = sd_bus_get_events(bus);
    if (events > 0 && (events & POLLOUT)) WakeLoop();
  }

  // Runs on a worker: the handler, with every exception turned into a Failed error.
  static Reply Invoke(const Method& method, Message& call) {
    try {
      if (method.invoke) return method.invoke(call);
      return Reply{{}, Error::WithMessage(kErrorFailed, "The method has no handler.")};
    } catch (const std::exception& e) {
      return Reply{{}, Error::WithMessage(kErrorFailed, e.what())};
    } catch (...) {
      return Reply{{}, Error::WithMessage(kErrorFailed, "The method failed.")};
    }
  }

  void HandReplyToLoop(std::unique_ptr<Incoming> in) {
    Incoming* answered = in.release();
    if (!Post([this, answered] { SendReply(*std::unique_ptr<Incoming>(answered)); })) {
      delete answered;  // the loop has ended and released the call message
    }
  }

  void SendReply(const Incoming& in) {
    MessagePtr call = StandIn(in.replyCookie);
    if (!call) return;  // out of memory: the caller's own timeout ends its wait
    const std::string& caller = in.call.sender;
    const Reply& reply = in.reply;
    if (reply.error) return ReplyError(call.get(), reply.error, caller);
    sd_bus_message* ret = nullptr;
    int r = sd_bus_message_new_method_return(call.get(), &ret);
    MessagePtr owned(ret);
    if (r >= 0) r = wire::Append(ret, reply.out);
    if (r >= 0) r = SendTo(ret, caller);
    if (r < 0 && r != -ENOTCONN) {
      ReplyError(call.get(),
                 Error::WithMessage(kErrorFailed, "The reply could not be sent: " + ErrnoText(r)),
                 caller);
    }
  }

  // Answers `call` (from `caller`) with `error`, unless the caller asked for no reply. An error
  // whose name or body cannot be sent becomes a Failed error with the readable message, or
  // without a body.
  void ReplyError(sd_bus_message* call, const Error& error, const std::string& caller = {}) {
    if (sd_bus_message_get_expect_reply(call) <= 0) return;
    Error sendable = IsValidInterfaceName(error.name)
                         ? error
                         : Error::WithMessage(kErrorFailed, error.Message());
    if (SendError(call, sendable, caller) >= 0) return;
    if (SendError(call, Error{sendable.name, {}}, caller) >= 0) return;
  }

  int SendError(sd_bus_message* call, const Error& error, const std::string& caller) {
    sd_bus_error e = {error.name.c_str(), nullptr, 0};
    sd_bus_message* ret = nullptr;
    int r = sd_bus_message_new_method_error(call, &ret, &e);
    MessagePtr owned(ret);
    if (r >= 0) r = wire::Append(ret, error.body);
    if (r >= 0) r = SendTo(ret, caller);
    return r;
  }

  // ---- signals in ----------------------------------------------------------------------

  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
    try {
      static_cast<Impl*>(userdata)->Filter(m);
    } catch (...) {
    }
    return 0;  // let sd-bus go on with its own handling
  }

  void Filter(sd_bus_message* m) {
    if (!sd_bus_message_is_signal(m, nullptr, nullptr)) return;
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected") > 0) {
      lost = true;
      return;
    }
    std::lock_guard delivering(deliveryMu);
    std::vector<std::shared_ptr<std::function<void(const Message&)>>> targets;
    {
      std::lock_guard lock(sinksMu);
      for (const auto& [id, sink] : sinks) targets.push_back(sink);
    }
    Message signal;
    if (targets.empty() || wire::Snapshot(m, signal) < 0) return;
    for (const auto& sink : targets) {
      try {
        (*sink)(signal);
      } catch (...) {
      }
    }
  }

  // ---- outgoing calls and signals --------------------------------------------------------

  static void Complete(OutCall& call, Result<Message> result) {
    try {
      call.done(std::move(result));
    } catch (...) {
    }
  }

  void StartCall(const MethodCall& c, Done done) {
    auto fail = [&](const Err& err) {
      OutCall call{this, 0, std::move(done)};
      Complete(call, err);
    };
    if (auto err = CheckNames(c.destination, c.path, c.interface, c.member, false)) {
      return fail(*err);
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &raw, c.destination.empty() ? nullptr : c.destination.c_str(), c.path.c_str(),
        c.interface.empty() ? nullptr : c.interface.c_str(), c.member.c_str());
    MessagePtr m(raw);
    if (r >= 0) r = wire::Append(raw, c.args);
    if (r >= 0 && (c.flags & kFlagNoAutoStart)) r = sd_bus_message_set_auto_start(raw, 0);
    if (r >= 0 && (c.flags & kFlagAllowInteractiveAuthorization)) {
      r = sd_bus_message_set_allow_interactive_authorization(raw, 1);
    }
    if (r >= 0 && (c.flags & kFlagNoReplyExpected)) return SendNoReply(raw, std::move(done));
    if (r < 0) return fail(TransportErr(r));
    uint64_t token = ++nextToken;
    auto& slot = outgoing[token];
    slot.reset(new OutCall{this, token, std::move(done)});
    // Zero means "no limit" to our callers; sd-bus reads zero as its default of 25 s and
    // UINT64_MAX as no timeout.
    r = sd_bus_call_async(bus, nullptr, raw, OnReply, slot.get(),
                          c.timeoutUsec ? c.timeoutUsec : UINT64_MAX);
    if (r < 0) {
      auto call = std::move(outgoing[token]);
      outgoing.erase(token);
      Complete(*call, TransportErr(r));
    }
  }

  void SendNoReply(sd_bus_message* m, Done done) {
    int r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    OutCall call{this, 0, std::move(done)};
    if (r < 0) return Complete(call, TransportErr(r));
    Message empty;
    empty.type = MessageType::MethodReturn;
    Complete(call, std::move(empty));
  }

  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<OutCall*>(userdata);
    Impl* self = pending->impl;
    auto node = self->outgoing.extract(pending->token);
    if (node.empty()) return 0;
    try {
      Complete(*node.mapped(), self->ReplyResult(m));
    } catch (...) {
    }
    return 0;
  }

  Result<Message> ReplyResult(sd_bus_message* m) {
    Message reply;
    int r = wire::Snapshot(m, reply);
    if (r < 0) return Err::Msg("malformed reply: " + ErrnoText(r));
    if (reply.type != MessageType::Error) return reply;
    // While sd-bus closes a lost connection it fails each pending call with its own error.
    if (sd_bus_is_open(bus) <= 0) return Err::FromBus(DisconnectedError());
    return Err::FromBus(Error{reply.errorName, std::move(reply.body)});
  }

  MaybeErr SendSignal(const std::string& path, const std::string& interface,
                      const std::string& member, const std::vector<Variant>& body) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_signal(bus, &raw, path.c_str(), interface.c_str(), member.c_str());
    MessagePtr m(raw);
    if (r >= 0) r = wire::Append(raw, body);
    if (r >= 0) r = sd_bus_send(bus, raw, nullptr);
    if (r == -ENOTCONN || r == -ECONNRESET) return TransportErr(r);
    if (r < 0) return Err::Msg("emitting " + interface + "." + member + ": " + ErrnoText(r));
    return std::nullopt;
  }

  // ---- life cycle -------------------------------------------------------------------------

  // Takes over a started sd-bus connection: waits for Hello, hooks in, starts the loop.
  static Result<std::unique_ptr<Impl>> Start(sd_bus* bus) {
    auto impl = std::make_unique<Impl>();
    impl->bus = bus;
    const char* unique = nullptr;
    int r = sd_bus_set_exit_on_disconnect(bus, 0);
    if (r >= 0) r = sd_bus_get_unique_name(bus, &unique);  // waits for the Hello reply
    if (r >= 0) r = sd_bus_add_fallback(bus, nullptr, "/", OnCall, impl.get());
    if (r >= 0) r = sd_bus_add_filter(bus, nullptr, OnMessage, impl.get());
    if (r >= 0) {
      impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (impl->wakeFd < 0) r = -errno;
    }
    if (r < 0) {
      impl->bus = nullptr;
      sd_bus_flush_close_unref(bus);
      return Err::Msg(ErrnoText(r));
    }
    impl->uniqueName = unique;
    impl->io = std::thread([raw = impl.get()] { raw->Run(); });
    impl->ioId = impl->io.get_id();
    return impl;
  }

  static Result<std::shared_ptr<Connection>> Wrap(Result<std::unique_ptr<Impl>> impl,
                                                  const std::string& what) {
    if (!impl) return Err::Msg("connecting to " + what + ": " + impl.error().Text());
    return std::shared_ptr<Connection>(new Connection(std::move(impl).value()));
  }

  // Lets running calls finish and answers them, then stops the loop and closes the bus.
  void Shutdown() {
    refusingCalls = true;
    pool.WaitIdle();
    Post([this] { stopRequested = true; });
    if (io.joinable()) io.join();
    pool.Shutdown();
    if (wakeFd >= 0) close(wakeFd);
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_->OnIoThread() || impl_->pool.OnWorker()) {
    // Destroyed from its own loop or handler: it cannot wait for itself. Stop the loop and
    // leave the small state to the threads that still use it.
    impl_->Post([impl = impl_.get()] { impl->stopRequested = true; });
    if (impl_->io.joinable()) impl_->io.detach();
    impl_.release();  // NOLINT: intentionally leaked
    return;
  }
  impl_->Shutdown();
}

namespace {
// The process-wide system-bus connection and how it is to be made.
struct SystemConnection {
  std::mutex mu;
  ConnectionOptions options;
  std::shared_ptr<Connection>* shared = nullptr;  // never destroyed: never closed
};
SystemConnection& TheSystemConnection() {
  static auto* system = new SystemConnection();
  return *system;
}
}  // namespace

Result<std::shared_ptr<Connection>> Connection::System() {
  SystemConnection& system = TheSystemConnection();
  std::lock_guard lock(system.mu);
  if (system.shared) return *system.shared;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  auto bus = StartBus(address && *address ? address : kSystemBusAddress, system.options);
  if (!bus) return Err::Msg("connecting to the system bus: " + bus.error().Text());
  auto conn = Impl::Wrap(Impl::Start(bus.value()), "the system bus");
  if (!conn) return conn;
  conn.value()->impl_->io.detach();  // never joined: the connection lives as long as the process
  system.shared = new std::shared_ptr<Connection>(conn.value());
  return conn;
}

MaybeErr Connection::ConfigureSystem(ConnectionOptions options) {
  SystemConnection& system = TheSystemConnection();
  std::lock_guard lock(system.mu);
  if (system.shared) return Err::Msg("the system bus connection is made already");
  system.options = options;
  return std::nullopt;
}

Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address,
                                                     ConnectionOptions options) {
  auto bus = StartBus(address, options);
  if (!bus) return Err::Msg("connecting to " + address + ": " + bus.error().Text());
  return Impl::Wrap(Impl::Start(bus.value()), address);
}

Result<std::shared_ptr<Connection>> Connection::OpenSystemOn(Remote kind,
                                                             const std::string& where) {
  sd_bus* bus = nullptr;
  const int r = kind == Remote::kHost ? sd_bus_open_system_remote(&bus, where.c_str())
                                      : sd_bus_open_system_machine(&bus, where.c_str());
  if (r < 0) return Err::Msg("connecting to the system bus of " + where + ": " + ErrnoText(r));
  return Impl::Wrap(Impl::Start(bus), "the system bus of " + where);
}

const std::string& Connection::UniqueName() const {
  return impl_->uniqueName;
}

MaybeErr Connection::Export(const std::string& path, const std::string& interface,
                            MethodTable table) {
  if (!IsValidObjectPath(path)) return Err::Msg("invalid object path '" + path + "'");
  if (!IsValidInterfaceName(interface)) {
    return Err::Msg("invalid interface name '" + interface + "'");
  }
  auto shared = std::make_shared<const MethodTable>(std::move(table));
  std::lock_guard lock(impl_->exportMu);
  impl_->exports[path][interface] = std::move(shared);
  return std::nullopt;
}

MaybeErr Connection::Unexport(const std::string& path, const std::string& interface) {
  if (!IsValidObjectPath(path)) return Err::Msg("invalid object path '" + path + "'");
  std::lock_guard lock(impl_->exportMu);
  auto byPath = impl_->exports.find(path);
  if (byPath == impl_->exports.end()) return std::nullopt;
  byPath->second.erase(interface);
  if (byPath->second.empty()) impl_->exports.erase(byPath);
  return std::nullopt;
}

Result<Message> Connection::Call(const MethodCall& call) {
  if (impl_->OnIoThread()) {
    return Err::Msg("a blocking call cannot run on the connection's own I/O thread");
  }
  auto promise = std::make_shared<std::promise<Result<Message>>>();
  auto future = promise->get_future();
  CallAsync(call, [promise](Result<Message> result) { promise->set_value(std::move(result)); });
  return future.get();
}

void Connection::CallAsync(const MethodCall& call, std::function<void(Result<Message>)> done) {
  auto shared = std::make_shared<std::function<void(Result<Message>)>>(std::move(done));
  Impl* impl = impl_.get();
  if (!impl->Post([impl, call, shared] { impl->StartCall(call, std::move(*shared)); })) {
    (*shared)(Err::FromBus(DisconnectedError()));
  }
}

MaybeErr Connection::Emit(const std::string& path, const std::string& interface,
                          const std::string& member, std::vector<Variant> body) {
  if (auto err = CheckNames("", path, interface, member, true)) return err;
  Impl* impl = impl_.get();
  if (impl->OnIoThread()) return impl->SendSignal(path, interface, member, body);
  auto promise = std::make_shared<std::promise<MaybeErr>>();
  auto future = promise->get_future();
  bool posted = impl->Post([=, body = std::move(body)] {
    promise->set_value(impl->SendSignal(path, interface, member, body));
  });
  if (!posted) return Err::FromBus(DisconnectedError());
  return future.get();
}

uint64_t Connection::AddSignalSink(std::function<void(const Message&)> sink) {
  std::lock_guard lock(impl_->sinksMu);
  uint64_t id = ++impl_->nextSinkId;
  impl_->sinks[id] = std::make_shared<std::function<void(const Message&)>>(std::move(sink));
  return id;
}

void Connection::RemoveSignalSink(uint64_t id) {
  // Off the I/O thread, wait for a delivery in progress so the sink is never called after
  // this returns. On the I/O thread (a sink removing itself) there is none to wait for.
  std::unique_lock<std::mutex> delivering;
  if (!impl_->OnIoThread()) delivering = std::unique_lock(impl_->deliveryMu);
  std::lock_guard lock(impl_->sinksMu);
  impl_->sinks.erase(id);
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

size_t Connection::CallsInFlight() const {
  return impl_->pool.Pending() + impl_->awaitingUserCount;
}

bool Connection::FinishCalls(std::chrono::nanoseconds limit) {
  Impl* impl = impl_.get();
  if (impl->OnIoThread() || impl->pool.OnWorker()) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Calls waiting for their caller's user go to the pool once it is known.
  while (impl->awaitingUserCount > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->pool.WaitIdleFor(deadline - std::chrono::steady_clock::now())) return false;
  // Each finished call posted its reply before leaving the pool; work posted now runs after
  // those replies were handed to sd-bus, and the flush writes out what sd-bus still holds.
  auto flushed = std::make_shared<std::promise<bool>>();
  auto future = flushed->get_future();
  if (!impl->Post([impl, flushed] { flushed->set_value(sd_bus_flush(impl->bus) >= 0); })) {
    return false;
  }
  if (future.wait_until(deadline) != std::future_status::ready) return false;
  return future.get();
}

void Connection::SetMaxWorkers(size_t maxWorkers) {
  impl_->pool.SetMaxWorkers(maxWorkers);
}

void Connection::SetCallLimits(size_t perCaller, size_t perUser) {
  impl_->limiter.SetLimits({perCaller, perUser});
}

}  // namespace bus
