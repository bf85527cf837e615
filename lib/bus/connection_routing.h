// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: a connection's incoming calls, from the export table that
// routes them to the worker that runs them. A call is routed, counted against its caller and
// (once the bus driver has told it) its caller's user, checked and decoded on the I/O thread,
// then run on the worker pool; the received message is released once decoded, and the reply
// made from the call's serial and sender alone. Calls of methods declared to run on the I/O
// thread run there at once and are answered from the received message; being over before the
// next message is read, they need no bounds. The export table has its own lock, so any thread
// may change it; the rest is the I/O thread's, but for RunCall on a worker.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/call_limiter.h"
#include "bus/connection_loop.h"
#include "bus/connection_outgoing.h"
#include "bus/worker_pool.h"
#include "hardenix/bus/connection.h"

namespace hardenix::bus {

class CallRouter {
 public:
  // The connection's sd-bus and the lock a worker takes to send its reply; the loop that
  // takes over replies and runs posted work; where messages go out; the workers calls run on.
  CallRouter(sd_bus* const& bus, std::mutex& busMu, Loop& loop, Outgoing& out, WorkerPool& pool)
      : bus(bus), busMu(busMu), loop(loop), out(out), pool(pool) {}
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  // The export table (any thread). Export is true when `path` is new, Unexport when it is
  // gone; the I/O thread then claims or releases it (ClaimPath).
  bool Export(const std::string& path, const std::string& interface, MethodTable table);
  bool Unexport(const std::string& path, const std::string& interface);
  // sd-bus's callback for the calls to the paths this router claims.
  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error*);
  // Has sd-bus hand calls to `path`, and to the paths above it, straight to OnCall while it
  // or a path below is exported (I/O thread).
  void ClaimPath(const std::string& path);
  void ReleasePaths();

  // From now on every call is answered with an error instead of running.
  void RefuseCalls() { refusingCalls = true; }
  // Forgets the calls waiting for their caller's user, once the bus is closed.
  void DropAwaitingUser();
  // Accepted calls still waiting for their caller's user.
  size_t AwaitingUser() const { return awaitingUserCount; }
  void SetCallLimits(size_t perCaller, size_t perUser) { limiter.SetLimits({perCaller, perUser}); }
  // The call whose handler runs on the I/O thread right now, if any.
  sd_bus_message* RunningHere() const { return runningHere; }

 private:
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
    Reply reply = std::vector<Variant>();
  };
  // Where an incoming call goes.
  struct Route {
    std::shared_ptr<const MethodTable> table;  // keeps `method` alive while the call runs
    const Method* method = nullptr;
  };

  // The route of a call, or the error that answers it.
  Result<Route> Resolve(std::string_view path, std::string_view interface, std::string_view member);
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
  // The method's screen of the call (Method::screen); success when it lets the call on.
  static Result<void> Screen(sd_bus_message* m, const Method& method);
  // Reads a call for `method` from the start of its body; < 0 when it could not be read
  // (kDecodeLimitExceeded when it holds more than a message may).
  static int ReadCall(sd_bus_message* m, const Method& method, Arguments& args);
  void RunCall(std::unique_ptr<Incoming> in);
  // False when the handler answered that the call would have to wait: it runs on a worker.
  bool RunHere(sd_bus_message* m, const Method& method, Arguments& args);
  static Reply Invoke(const Method& method, Arguments& args);
  void HandReplyToLoop(std::unique_ptr<Incoming> in);
  // Answers an accepted call, which has been released, from its serial and caller.
  void SendReply(const Incoming& in);

  sd_bus* const& bus;
  std::mutex& busMu;
  Loop& loop;
  Outgoing& out;
  WorkerPool& pool;

  CallLimiter limiter{{Connection::kMaxCallsPerCaller, Connection::kMaxCallsPerUser}};
  std::atomic<bool> refusingCalls{false};
  std::atomic<size_t> awaitingUserCount{0};  // accepted calls waiting for their caller's user

  std::mutex exportMu;
  std::map<std::string, std::map<std::string, std::shared_ptr<const MethodTable>, std::less<>>,
           std::less<>>
      exports;

  // I/O thread only.
  // Accepted calls by caller, while the caller's user is asked of the bus driver.
  std::unordered_map<std::string, std::vector<std::unique_ptr<Incoming>>> awaitingUser;
  std::deque<std::string> userLookupsDue;  // callers whose user is to be asked, in order
  size_t userLookupsRunning = 0;
  // The call whose handler runs on the I/O thread right now (RunsOn::kIoThread), if any.
  sd_bus_message* runningHere = nullptr;
  // sd-bus's own entries for the exported paths (see ClaimPath).
  std::map<std::string, sd_bus_slot*, std::less<>> pathSlots;
};

}  // namespace hardenix::bus
