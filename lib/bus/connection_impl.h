// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: one Connection, composed of parts that each own their state
// and lock, and the I/O thread that runs them (connection_loop.cpp: start, run, shutdown,
// incoming bus signals).
//
//  - Loop (connection_loop.h): posted work, timers, Unix signals, the epoll set and wake-up;
//  - CallRouter (connection_routing.h): the export table, incoming calls from their routing to
//    the worker that runs them, the bounds per caller and per user, the callers' users;
//  - Outgoing (connection_outgoing.h): calls made by this process and their replies, match
//    rules, signals, and the replies to incoming calls;
//  - SignalSinks (connection_signals.h): where incoming signals go.
//
// Threads and ownership:
//  - The I/O thread owns sd-bus: it holds the bus lock except while it sleeps. Other
//    threads hand it closures through Post(), which queues them and wakes the loop through an
//    eventfd. The exceptions are a worker's reply, which the worker sends itself under the
//    bus lock (see RunCall), and a blocking CallDirect, which its caller starts the same way.
//  - Incoming calls are routed, counted against their caller and user, checked and decoded on
//    the I/O thread and run on the worker pool. The received message is released once decoded:
//    a reply is made from the call's serial and sender alone (see StandIn). Calls of methods
//    declared to run on the I/O thread run there at once and are answered from the received
//    message; being over before the next message is read, they need no bounds.
//  - No lock that the I/O thread takes is ever held while waiting for the bus: the bus lock
//    only while sending, the export table's and the sinks' only to look up or change them. A
//    worker that finds the bus lock taken hands its reply to the loop instead of waiting, and
//    so does a caller of CallDirect with its call.
//    The match rules' lock is held across the bus driver's call, which only a thread other
//    than the I/O thread may make.
//  - Outgoing calls are started on the I/O thread (a CallDirect's by its caller holding the
//    bus lock, when it is free); their completion always runs on the I/O thread.
//  - The export table and the signal sinks have their own locks, so any thread may change them.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/connection_loop.h"
#include "bus/connection_outgoing.h"
#include "bus/connection_routing.h"
#include "bus/connection_signals.h"
#include "bus/worker_pool.h"
#include "hardenix/bus/connection.h"

namespace hardenix::bus {

namespace conn {
// Idle workers exit after this long, so an idle daemon soon holds no thread but the I/O
// thread and its main thread; a burst of calls still reuses them.
inline constexpr std::chrono::seconds kWorkerIdleTimeout{1};

std::string ErrnoText(int negativeErrno);
Error DisconnectedError();
// The error for a failed sd-bus call: Disconnected once the connection is gone.
Error TransportErr(int negativeErrno);
// Checks the names of a call or signal before sd-bus sees them.
Result<void> CheckNames(const std::string& destination, const std::string& path,
                        const std::string& interface, const std::string& member,
                        bool interfaceRequired);
// Checks a member name alone, as CheckNames does.
Result<void> CheckMember(const std::string& member);
inline const char* OrEmpty(const char* s) {
  return s ? s : "";
}
}  // namespace conn

// The connection the public Connection is the face of: the I/O thread and the parts it runs.
struct Connection::Impl {
  // Held by the I/O thread except while it sleeps, and by a worker sending its reply:
  // one thread at a time touches sd-bus, its messages and their reference counts.
  std::mutex busMu;
  sd_bus* bus = nullptr;  // null once the connection has ended
  std::string uniqueName;
  std::thread io;
  std::atomic<std::thread::id> ioId;
  WorkerPool pool{kMaxWorkers, conn::kWorkerIdleTimeout};
  Loop loop{bus};
  Outgoing out{bus};
  CallRouter router{bus, busMu, loop, out, pool};

  SignalSinks sinks;

  std::mutex disconnectMu;
  std::vector<std::function<void()>> onDisconnect;
  bool disconnected = false;  // guarded by disconnectMu

  // I/O thread only.
  bool stopRequested = false;
  bool lost = false;

  bool OnIoThread() const { return std::this_thread::get_id() == ioId.load(); }

  void Run();
  // 1 when the batch ran out with work left, 0 when sd-bus is idle, < 0 when the
  // connection is gone.
  int ProcessBatch();
  // Runs work posted before the loop closed, then closes the bus and fails what is left.
  void Finish(std::unique_lock<std::mutex>& busLock);
  void RunDisconnectCallbacks();
  // Incoming signals, handed to the sinks; the bus's Disconnected ends the loop.
  static int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*);
  void Filter(sd_bus_message* m);
  // Takes over a started sd-bus connection: waits for Hello, hooks in, starts the loop.
  static Result<std::unique_ptr<Impl>> Start(sd_bus* bus);
  static Result<std::shared_ptr<Connection>> Wrap(Result<std::unique_ptr<Impl>> impl,
                                                  const std::string& what);
  // Lets running calls finish and answers them, then stops the loop and closes the bus.
  void Shutdown();
};

}  // namespace hardenix::bus
