// SPDX-License-Identifier: LGPL-2.1-or-later
// A dispatch loop for incoming signals.
//
// A SignalLoop takes every signal that arrives on one bus connection and hands it to the
// handlers whose rules it matches, all on one receiving thread of its own, one signal after the
// other in arrival order. It knows nothing of bus match rules (which decide what the bus routes
// to the connection at all); client proxies register their subscriptions on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/message.h"
#include "hardenix/proxy/signal_rule.h"

#pragma GCC visibility push(default)

namespace hardenix::proxy {

class SignalLoop {
 public:
  // `bufSize` is the capacity of the receiving queue. Signals that arrive while it is full are
  // dropped: the connection's I/O thread is never held up by a slow handler.
  SignalLoop(std::shared_ptr<bus::Connection> conn, int bufSize);
  // Stops the loop if it is still running and waits for the receiving thread.
  ~SignalLoop();
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  const std::shared_ptr<bus::Connection>& Conn() const { return conn; }

  // Registers the receiving queue with the connection and starts the receiving thread. Once.
  void Start();
  // Unregisters and closes the queue. Signals already queued are still dispatched; Stop does
  // not wait for that. Once, after Start.
  void Stop();

  SignalHandlerId AddHandler(std::optional<SignalRule> rule, SignalHandlerFunc cb);
  // Negative and unknown ids are ignored.
  void RemoveHandler(SignalHandlerId id);

 private:
  // Dispatches until the queue is closed, or until the loop was destroyed by one of its own
  // handlers (`destroyed`, shared with the thread, which outlives the loop then).
  void receive(const std::shared_ptr<bus::Queue<bus::Message>>& queue,
               const std::shared_ptr<bool>& destroyed);
  // Calls the handlers of `signal`; `selected` is the receiving thread's, kept from signal to
  // signal to spare an allocation.
  using Selected = std::vector<std::shared_ptr<const SignalHandlerFunc>>;
  void process(const bus::Message& signal, Selected& selected);

  std::shared_ptr<bus::Connection> conn;
  int bufSize;
  std::shared_ptr<bus::Queue<bus::Message>> ch;
  std::mutex mu;
  // A registered handler; the receiving thread shares its callback rather than copying it.
  struct Registered {
    std::optional<SignalRule> rule;
    std::shared_ptr<const SignalHandlerFunc> cb;
  };
  std::map<SignalHandlerId, Registered> handlers;
  SignalHandlerId nextHandlerId = 1;

  uint64_t sinkId = 0;
  bool stopped = false;
  std::shared_ptr<bool> destroyed;  // written on the receiver
  std::thread receiver;
};

}  // namespace hardenix::proxy

#pragma GCC visibility pop
