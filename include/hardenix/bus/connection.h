// SPDX-License-Identifier: LGPL-2.1-or-later
// One connection to a message bus, on sd-bus.
//
// sd-bus objects are not thread-safe, so each Connection runs one I/O thread that owns the
// sd-bus connection and its messages. Every other thread hands it work through a queue and an
// eventfd; only a worker's reply is sent by the worker itself, under the lock the I/O thread
// lets go of while it sleeps. Incoming method calls are routed through the export table, their
// body signature checked (a mismatch is answered with InvalidArgs at once). A call of a method
// declared to run on the I/O thread (RunsOn::kIoThread, method.h) runs there at once and is
// answered before the next message is read. Every other call runs on a worker thread of its
// own from an elastic pool (idle workers are reused; at most
// kMaxWorkers run at once, further calls wait, each method's calls in arrival order, and calls
// of a method with nothing running always find one of the workers kept free for them). The
// worker sends its Reply. Calls to paths, interfaces or members that are not
// exported are answered with UnknownObject / UnknownInterface / UnknownMethod; sd-bus itself
// answers org.freedesktop.DBus.Peer on every path. No callback ever lets a C++ exception reach
// sd-bus.
//
// Every caller may reach the connection, so no one caller or Unix user may fill it: each caller
// (unique name) and each user other than root has a bound on its calls queued or running
// (kMaxCallsPerCaller, kMaxCallsPerUser), beyond which a call is answered at once with
// LimitsExceeded, before its arguments are decoded. The caller's user is asked of the bus driver
// once per caller, without blocking the I/O thread; its calls wait meanwhile. An accepted call
// keeps its decoded arguments only: the received message is released once read, and the
// handler's decoding releases the decoded body in turn.
//
// The process-wide system-bus connection (System()) honours DBUS_SYSTEM_BUS_ADDRESS and is never
// closed; so is the session-bus connection (Session()), which honours DBUS_SESSION_BUS_ADDRESS
// and else finds the user's bus at $XDG_RUNTIME_DIR/bus. Open() makes a private connection to any
// address, for clients and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hardenix/bus/clock.h"
#include "hardenix/bus/codec.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "hardenix/bus/method.h"

#pragma GCC visibility push(default)

namespace hardenix::bus {

template <class T>
class Queue;  // hardenix/bus/queue.h

// Standard error names.
inline constexpr char kErrorUnknownObject[] = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr char kErrorUnknownInterface[] = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr char kErrorUnknownMethod[] = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorFailed[] = "org.freedesktop.DBus.Error.Failed";
inline constexpr char kErrorNoReply[] = "org.freedesktop.DBus.Error.NoReply";
inline constexpr char kErrorDisconnected[] = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr char kErrorLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

// How a connection is set up.
struct ConnectionOptions {
  // Whether Unix file descriptors may travel on the connection. A service that takes none
  // declines them when it connects: the bus then refuses to pass it any message that carries
  // one, so no caller can fill its descriptor table.
  bool acceptFds = true;
};

// Member name -> method. Only entries with busMethod set are served.
using MethodTable = std::map<std::string, Method, std::less<>>;

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Variant> args;
  uint8_t flags = 0;
  // 0 means no time limit.
  uint64_t timeoutUsec = 0;
  // The arguments hold a secret: sd-bus erases the message's memory when it frees it.
  bool sensitive = false;
};

// Where a call made with Connection::CallDirect goes and how, by reference: the caller's
// strings, read while the call is being sent.
struct CallHeader {
  const std::string& destination;
  const std::string& path;
  const std::string& interface;
  const std::string& member;
  uint8_t flags = 0;
  // 0 means no time limit.
  uint64_t timeoutUsec = 0;
  // The arguments hold a secret: sd-bus erases the message's memory when it frees it.
  bool sensitive = false;
};

// The caller's side of a call made with Connection::CallDirect: it writes the arguments
// straight into the message and reads the reply straight from it, with no Message or Variant
// in between. Each of its functions runs once per call, on whichever thread holds the bus at
// that moment (the caller's own, or the connection's I/O thread), while the caller waits.
class CallBody {
 public:
  // Appends the arguments; a failure the writer keeps ends the call.
  virtual void Write(MessageWriter& out) const = 0;
  // Reads the reply from the start of its body. False when the body does not hold what the
  // caller wants: the reply then comes to Take as a whole.
  virtual bool Read(MessageReader& in) = 0;
  // The reply that Read did not take, decoded; an empty method return when the call was sent
  // with kFlagNoReplyExpected.
  virtual void Take(Message reply) = 0;

 protected:
  ~CallBody() = default;
};

class Connection {
 public:
  // Most method calls that run at once; further calls queue and run in arrival order. Two
  // limits set it. A thread per blocked call costs about 8 MiB of address space and some tens
  // of KiB of resident memory, so a flood of calls must not get a thread each. And a handler
  // typically makes one outgoing call of its own (the bus driver, an authority), while the
  // bus lets one connection await at most 128 replies at once (dbus-daemon's default
  // max_replies_per_connection, also on the system bus) and refuses the next call with
  // LimitsExceeded; 96 keeps every running handler's call within that, with room for the
  // process's other calls.
  static constexpr size_t kMaxWorkers = 96;
  // Calls of methods that have a call running already take at most this many workers together.
  // The rest of the cap stays free for the first call of any other method, so that a flood of
  // calls that block for long (each waiting for the authority, say) cannot hold every worker
  // and leave a quick call such as a status query waiting behind it.
  static constexpr size_t kFloodWorkers = kMaxWorkers - kMaxWorkers / 6;
  // Calls of one caller (unique bus name) queued or running at once. The system bus lets a
  // connection await at most 128 replies, so this bounds a caller there only by its calls
  // that want no reply, which the bus does not count; a bus with laxer limits is bound by it.
  static constexpr size_t kMaxCallsPerCaller = 128;
  // Calls of all connections of one Unix user other than root queued or running at once. A user
  // may open many connections (256 on the system bus), so this is the bound that holds a hostile
  // user's memory and workers. Two users held at this bound together still leave part of one
  // method's flood share of the workers to its other callers, so another user's call (root's
  // Enable, say) starts at once; desktop tools make a few calls at a time. Root owns the machine
  // and the service and is bounded per caller only, so that an administrator's tools (and load
  // tests) may go well beyond it.
  static constexpr size_t kMaxCallsPerUser = 32;
  static_assert(2 * kMaxCallsPerUser < kFloodWorkers);

  // The process-wide system-bus connection, connected on first use.
  static Result<std::shared_ptr<Connection>> System();
  // Sets how the system-bus connection is made; only before its first use (an error after).
  static Result<void> ConfigureSystem(ConnectionOptions options);
  // A private connection to the system bus System() connects to, made with `options`: for a
  // part of the process that needs other options than the shared connection has.
  static Result<std::shared_ptr<Connection>> OpenSystem(ConnectionOptions options = {});
  // The process-wide connection to the user's session bus, connected on first use.
  static Result<std::shared_ptr<Connection>> Session();
  // A private connection to the session bus Session() connects to, made with `options`.
  static Result<std::shared_ptr<Connection>> OpenSession(ConnectionOptions options = {});
  // A private connection to `address` (a D-Bus server address such as "unix:path=/x").
  static Result<std::shared_ptr<Connection>> Open(const std::string& address,
                                                  ConnectionOptions options = {});
  // Where OpenSystemOn finds a system bus: on another host, reached through ssh
  // ("[user@]host[:port]"), or in a local container ("[user@]machine").
  enum class Remote { kHost, kMachine };
  // A private connection to the system bus of `where`, for clients.
  static Result<std::shared_ptr<Connection>> OpenSystemOn(Remote kind, const std::string& where);

  // For Open() connections: stops taking calls, waits for running handlers and sends their
  // replies, then closes. Destroyed from one of its own handlers or callbacks, it cannot
  // wait for itself: it then only stops its loop.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The unique name the bus gave this connection (":1.42").
  const std::string& UniqueName() const;

  // Serves `table` at (path, interface), replacing any table there. The path must be valid.
  Result<void> Export(const std::string& path, const std::string& interface, MethodTable table);
  // Stops serving (path, interface); nothing to do when it is not served. Removing the last
  // interface of a path forgets the path.
  Result<void> Unexport(const std::string& path, const std::string& interface);

  // Blocking call: the reply message, or the error reply as Error::Received, or a transport error
  // (Disconnected once the connection is lost). With kFlagNoReplyExpected it returns as soon as
  // the call is sent. Refused on the I/O thread (sinks, CallAsync callbacks, handlers that run
  // there), which it would block; a debug build names the handler on standard error. The call
  // is taken by value: one moved in is sent without a copy of its arguments.
  Result<Message> Call(MethodCall call);
  // Asynchronous call; `done` runs on the I/O thread and must only hand the result on. On a
  // closed connection it runs at once on the calling thread with Disconnected.
  void CallAsync(MethodCall call, std::function<void(Result<Message>)> done);
  // Blocking call whose body `body` writes and reads (see CallBody): no error when a reply
  // came and went to `body`; else the error reply, or a transport error as Call gives it.
  // The call is sent from the calling thread when the bus is free, else from the I/O thread;
  // either way the reply is read on the I/O thread, which then wakes the caller. Refused on
  // the I/O thread, like Call.
  Result<void> CallDirect(const CallHeader& header, CallBody& body);

  // Broadcasts a signal. Invalid names or a closed connection give an error; nothing is sent.
  Result<void> Emit(const std::string& path, const std::string& interface,
                    const std::string& member, std::vector<Variant> body);

  // Has the bus driver deliver the signals that match `rule` (a match rule text) to this
  // connection. Uses of one rule are counted: the first AddMatch asks the bus driver for it,
  // the last RemoveMatch tells it to drop the rule; an error of the bus driver leaves the
  // count as it was. Both are blocking calls, refused on the I/O thread, and never made out
  // of order for one rule.
  Result<void> AddMatch(const std::string& rule);
  Result<void> RemoveMatch(const std::string& rule);

  // Every incoming signal is handed to each sink, on the I/O thread, in arrival order. Sinks
  // must return quickly (push into a queue). Match rules are the caller's business (AddMatch).
  uint64_t AddSignalSink(std::function<void(const Message&)> sink);
  // The same for a sink that only queues: each signal is pushed into `queue` without waiting
  // (one that finds it full or closed is dropped), the signal itself rather than a copy when no
  // other sink comes after it. Removed with RemoveSignalSink.
  uint64_t AddSignalQueue(std::shared_ptr<Queue<Message>> queue);
  void RemoveSignalSink(uint64_t id);

  // Runs `fn` once, on some thread, when the connection to the bus is lost.
  void OnDisconnect(std::function<void()> fn);

  // Runs `fn` once on the I/O thread at `when` or soon after. Like a sink it must return
  // quickly and never block. The id is for CancelTimer; 0 once the loop has ended (no run).
  uint64_t RunAt(std::chrono::steady_clock::time_point when, std::function<void()> fn);
  // Cancels a timer; unknown and spent ids are ignored. Off the I/O thread it returns only once
  // the timer's function is not running either, so it never runs after this returns.
  void CancelTimer(uint64_t id);
  // Runs `fn` on the I/O thread each time the signal `signo` arrives, instead of a thread that
  // waits for it. The signal must be blocked in every thread of the process (before the first
  // one starts), and `fn` must return quickly. An error when the loop has ended or the
  // signal cannot be watched.
  Result<void> OnSignal(int signo, std::function<void()> fn);

  // Calls being handled right now (running or queued for a worker).
  size_t CallsInFlight() const;
  // Waits, for at most `limit`, until no call runs or waits for a worker and every reply has
  // been written to the bus; true when all were. The connection keeps serving meanwhile, so a
  // process that means to end first gives up its names (no new calls), then calls this to
  // answer the calls it has accepted. Refused (false) on the connection's own threads.
  bool FinishCalls(std::chrono::nanoseconds limit);
  // Changes the cap on concurrently running calls (kMaxWorkers by default), e.g. for tests.
  void SetMaxWorkers(size_t maxWorkers);
  // Changes the bounds per caller and per user (kMaxCallsPerCaller, kMaxCallsPerUser by
  // default), e.g. for tests; calls already accepted stay.
  void SetCallLimits(size_t perCaller, size_t perUser);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  // The buses a process shares one connection to.
  enum class Shared { kSystem, kSession };
  static Result<std::shared_ptr<Connection>> shared(Shared bus);
  static Result<std::shared_ptr<Connection>> openShared(Shared bus, ConnectionOptions options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hardenix::bus

#pragma GCC visibility pop
