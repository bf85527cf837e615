// SPDX-License-Identifier: LGPL-2.1-or-later
// A subscription to one signal of one remote object, held by an RAII handle.
//
// Subscribe asks the bus for the signal (a match rule, counted by the connection) and hands every
// such signal to a delivery function on the dispatch thread of the connection's shared signal
// loop (SharedSignalLoop). The Subscription it returns ends all of that when it is dropped or
// cancelled: the handler is removed from the loop and the match rule given back.
//
// The sender is matched the way the bus driver matches it: an empty sender takes any, a unique
// name (":1.42") and the bus driver's own name take that connection only, and a well-known name
// takes whichever connection owns it at the time the signal was sent. For a well-known name the
// subscription follows the name's owner: it asks the bus driver for the owner once and then
// follows NameOwnerChanged, which the bus delivers in order with the signals themselves.
//
// A delivery function returns false when a signal's body does not fit it (the typed handlers of
// ObjectProxy::OnSignal); such a signal is dropped, counted (Dropped) and handed to the
// subscription's `onDropped`, if it has one, for logging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"

#pragma GCC visibility push(default)

namespace hardenix::proxy {

class SignalLoop;  // hardenix/proxy/signal_loop.h

// Which signals a subscription takes. An empty sender or path takes any.
struct SignalSource {
  std::string sender;
  std::string path;
  std::string interfaceName;
  std::string member;
};

// The match rule text of `source`; empty parts are left out.
std::string MatchRuleOf(const SignalSource& source);

// Hands a signal to its handler; false when the body does not fit it.
using SignalDelivery = std::function<bool(const bus::Message& signal)>;
// Told of every signal a subscription dropped because its body did not fit.
using DroppedSignal = std::function<void(const bus::Message& signal)>;

class Subscription {
 public:
  // A handle that holds no subscription.
  Subscription() = default;
  // Cancel.
  ~Subscription();
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ends the subscription: no delivery starts after this returns (one running on the dispatch
  // thread finishes), and the match rules are given back to the connection. A blocking call to
  // the bus driver: not on the connection's I/O thread, where giving the rules back fails and
  // leaves them on the bus. Nothing to do on an empty handle.
  void Cancel();
  bool Active() const { return state_ != nullptr; }
  // Signals dropped so far because their body did not fit the handler.
  uint64_t Dropped() const;

 private:
  struct State;
  explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend bus::Result<Subscription> Subscribe(const std::shared_ptr<bus::Connection>& conn,
                                             const SignalSource& source, SignalDelivery deliver,
                                             DroppedSignal onDropped);
  std::shared_ptr<State> state_;
};

// Subscribes `deliver` to the signals `source` selects on `conn` (see above). The error of the
// bus driver when a match rule or the owner of a well-known sender cannot be had.
bus::Result<Subscription> Subscribe(const std::shared_ptr<bus::Connection>& conn,
                                    const SignalSource& source, SignalDelivery deliver,
                                    DroppedSignal onDropped = {});

// The signal loop that every subscription on `conn` shares, started; it lives as long as one of
// them (or another holder) keeps it.
std::shared_ptr<SignalLoop> SharedSignalLoop(const std::shared_ptr<bus::Connection>& conn);

}  // namespace hardenix::proxy

#pragma GCC visibility pop
