// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to lib/hardenix/bus: the state of one Connection and the three parts that work on it.
//
//  - the loop (connection_loop.cpp): the I/O thread, posted work, timers and Unix signals,
//    incoming bus signals, start and shutdown;
//  - routing (connection_routing.cpp): the export table, incoming calls from their routing to
//    the worker that runs them, the bounds per caller and per user;
//  - outgoing messages (connection_outgoing.cpp): calls made by this process and their replies,
//    signals, and the replies to incoming calls.
//
// Threads and ownership:
//  - The I/O thread owns sd-bus: it holds the bus lock except while it sleeps. Other
//    threads hand it closures through Post(), which queues them and wakes the loop through an
//    eventfd. The one exception is a worker's reply, which the worker sends itself under the
//    bus lock (see RunCall).
//  - Incoming calls are routed, counted against their caller and user, checked and decoded on
//    the I/O thread and run on the worker pool. The received message is released once decoded:
//    a reply is made from the call's serial and sender alone (see StandIn). Calls of methods
//    declared to run on the I/O thread run there at once and are answered from the received
//    message; being over before the next message is read, they need no bounds.
//  - No lock that the I/O thread takes is ever held while waiting for the bus: the bus lock
//    only while sending, the export table's and the sinks' only to look up or change them. A
//    worker that finds the bus lock taken hands its reply to the loop instead of waiting.
//  - Outgoing calls are started on the I/O thread; their completion runs there as well.
//  - The export table and the signal sinks have their own locks, so any thread may change them.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hardenix/bus/call_limiter.h"
#include "hardenix/bus/connection.h"
#include "hardenix/bus/wire.h"
#include "hardenix/bus/worker_pool.h"

namespace bus {

// Helpers shared by the parts of a connection.
namespace detail {
// Marks the calling thread as running a handler on the I/O thread (HandlerOnIoThread).
void SetHandlerOnIoThread(bool on);
}  // namespace detail

namespace conn {
// Idle workers exit after this long, so an idle daemon soon holds no thread but the I/O
// thread and its main thread; a burst of calls still reuses them.
inline constexpr std::chrono::seconds kWorkerIdleTimeout{1};

std::string ErrnoText(int negativeErrno);
Error DisconnectedError();
// The error for a failed sd-bus call: Disconnected once the connection is gone.
Err TransportErr(int negativeErrno);
// Checks the names of a call or signal before sd-bus sees them.
MaybeErr CheckNames(const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member,
                    bool interfaceRequired);
inline const char* OrEmpty(const char* s) {
  return s ? s : "";
}
}  // namespace conn

struct Connection::Impl {
  using Done = std::function<void(Result<Message>)>;
  struct OutCall {
    Impl* impl;
    uint64_t token;
    Done done;
  };
  // A call as read off its message: the arguments in the handler's own types (typed
  // handlers), or the call's snapshot for a handler of Variants; the caller always.
  struct Arguments {
    Message call;  // the sender; the header fields and body for a handler of Variants
    std::unique_ptr<Invocation> typed;
  };
  // An accepted call on its way: read on the I/O thread, run and answered on a worker (or
  // answered by the loop, see RunCall). The caller (`args.call.sender`) and the call's serial
  // are all that its reply needs of the received message.
  struct Incoming {
    uint64_t replyCookie = 0;  // the call's serial; 0 when the caller wants no reply
    std::optional<uid_t> uid;  // the caller's user, once the call counts against it
    std::shared_ptr<const MethodTable> table;  // keeps `method` alive while the call runs
    const Method* method = nullptr;
    Arguments args;
    Reply reply;
  };
  // Where an incoming call goes, or the error that answers it.
  struct Route {
    std::shared_ptr<const MethodTable> table;  // keeps `method` alive while the call runs
    const Method* method = nullptr;
    Error error;
  };

  // Held by the I/O thread except while it sleeps, and by a worker sending its reply:
  // one thread at a time touches sd-bus, its messages and their reference counts.
  std::mutex busMu;
  sd_bus* bus = nullptr;  // null once the connection has ended
  std::string uniqueName;
  int wakeFd = -1;
  // What the loop sleeps on: the bus's descriptor, wakeFd and, once a signal is watched,
  // signalFd. One descriptor that stays registered costs the kernel less per wake-up than
  // handing poll the three each time.
  int epollFd = -1;
  std::thread io;
  std::atomic<std::thread::id> ioId;
  WorkerPool pool{kMaxWorkers, conn::kWorkerIdleTimeout};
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
  // The call whose handler runs on the I/O thread right now (RunsOn::kIoThread), if any.
  sd_bus_message* runningHere = nullptr;
  // sd-bus's own entries for the exported paths (see ClaimPath).
  std::map<std::string, sd_bus_slot*, std::less<>> pathSlots;
  // Timers by due time, and the signals watched through signalFd (-1 while none is).
  std::multimap<std::chrono::steady_clock::time_point, std::pair<uint64_t, std::function<void()>>>
      timers;
  int signalFd = -1;
  std::map<int, std::function<void()>> signalHandlers;
  uint32_t busEventsWatched = 0;  // what epollFd waits for on the bus's descriptor

  std::atomic<uint64_t> nextTimerId{0};

  bool OnIoThread() const { return std::this_thread::get_id() == ioId.load(); }

  // ---- the loop (connection_loop.cpp) -----------------------------------------------------

  // Queues `fn` for the I/O thread; false (and `fn` untouched) once the loop has ended.
  bool Post(std::function<void()>&& fn);
  void WakeLoop();
  void Run();
  void RunPosted();
  // 1 when the batch ran out with work left, 0 when sd-bus is idle, < 0 when the
  // connection is gone.
  int ProcessBatch();
  // What woke Wait: sd-bus may have work (its fd is ready, its timeout passed, or the wait was
  // interrupted), and/or work was posted.
  static constexpr int kBusWoken = 1;
  static constexpr int kEventWoken = 2;
  static constexpr int kSignalWoken = 4;
  // Sleeps until the bus or the eventfd wakes the loop; < 0 when the connection is unusable.
  // Workers may send replies while it sleeps.
  int Wait(std::unique_lock<std::mutex>& busLock);
  int PollTimeoutMs();
  // Opens wakeFd and epollFd and registers them and the bus's descriptor; < 0 is an errno.
  int OpenWakeUps();
  void CloseWakeUps();
  // Has epollFd wait for `events` on the bus's descriptor, telling the kernel only of a change.
  int WatchBus(uint32_t events);
  // Timers and signals: run on the I/O thread.
  void RunDueTimers();
  void EraseTimer(uint64_t id);
  MaybeErr WatchSignal(int signo, std::function<void()> fn);
  void RunSignalHandlers();
  // Runs work posted before the loop closed, then closes the bus and fails what is left.
  void Finish(std::unique_lock<std::mutex>& busLock);
  void RunDisconnectCallbacks();
  // Incoming signals, handed to the sinks.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
  void Filter(sd_bus_message* m);
  // Takes over a started sd-bus connection: waits for Hello, hooks in, starts the loop.
  static Result<std::unique_ptr<Impl>> Start(sd_bus* bus);
  static Result<std::shared_ptr<Connection>> Wrap(Result<std::unique_ptr<Impl>> impl,
                                                  const std::string& what);
  // Lets running calls finish and answers them, then stops the loop and closes the bus.
  void Shutdown();

  // ---- routing and running incoming calls (connection_routing.cpp) ------------------------

  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*);
  // Has sd-bus hand calls to `path`, and to the paths above it, straight to OnCall while it
  // or a path below is exported (I/O thread).
  void ClaimPath(const std::string& path);
  void ReleasePaths();
  Route Resolve(std::string_view path, std::string_view interface, std::string_view member);
  void Dispatch(sd_bus_message* m);
  static Error ClosingError();
  // Runs an accepted call whose caller's user is known, unless that user has its bound's worth
  // of calls already.
  void Admit(std::unique_ptr<Incoming> in, uid_t uid);
  void Submit(std::unique_ptr<Incoming> in);
  // Answers an accepted call that will not run (on the I/O thread).
  void Refuse(std::unique_ptr<Incoming> in, Error why);
  // Holds an accepted call until the bus driver has told its caller's user.
  void AwaitUser(std::unique_ptr<Incoming> in);
  void StartUserLookups();
  void UserLearned(const std::string& caller, const Result<Message>& answer);
  // The method's screen of the call (Method::screen); no error when it lets the call on.
  static Error Screen(sd_bus_message* m, const Method& method);
  // Reads a call for `method` from the start of its body; < 0 when it could not be read
  // (kDecodeLimitExceeded when it holds more than a message may).
  static int ReadCall(sd_bus_message* m, const Method& method, Arguments& args);
  void RunCall(std::unique_ptr<Incoming> in);
  // False when the handler handed the call over to a worker (RunOnWorker).
  bool RunHere(sd_bus_message* m, const Method& method, Arguments& args);
  static Reply Invoke(const Method& method, Arguments& args);
  void HandReplyToLoop(std::unique_ptr<Incoming> in);

  // ---- outgoing calls, signals and replies (connection_outgoing.cpp) ----------------------

  wire::MessagePtr StandIn(uint64_t cookie);
  int SendTo(sd_bus_message* answer, const std::string& caller);
  // Answers an accepted call, which has been released, from its serial and caller.
  void SendReply(const Incoming& in);
  // Answers `call` (addressed to `caller` unless sd-bus did so already) with `reply`, whose
  // out-values a typed handler's call holds.
  void Answer(sd_bus_message* call, const Reply& reply, const Invocation* typed,
              const std::string& caller);
  // Answers `call` (from `caller`) with `error`, unless the caller asked for no reply.
  void ReplyError(sd_bus_message* call, const Error& error, const std::string& caller = {});
  int SendError(sd_bus_message* call, const Error& error, const std::string& caller);
  static void Complete(OutCall& call, Result<Message> result);
  void StartCall(const MethodCall& c, Done done);
  void SendNoReply(sd_bus_message* m, Done done);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  Result<Message> ReplyResult(sd_bus_message* m);
  MaybeErr SendSignal(const std::string& path, const std::string& interface,
                      const std::string& member, const std::vector<Variant>& body);
};

}  // namespace bus
