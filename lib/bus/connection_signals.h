// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: where a connection's incoming signals go. Any thread adds and
// removes sinks; the I/O thread hands each signal to every sink, in arrival order, and ends each
// run of signals (the messages it read in one go) with a call of every sink's end of run, so that
// a sink that queues wakes its reader once per run. A sink removed off the I/O thread is never
// called after its removal returns.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hardenix/bus/message.h"

namespace hardenix::bus {

class SignalSinks {
 public:
  // Takes one signal; `last` when no sink after it does, so that it may keep the signal
  // itself rather than a copy.
  using Sink = std::function<void(Message& signal, bool last)>;
  // Told that a run of signals has ended; may be empty.
  using RunEnd = std::function<void()>;

  uint64_t Add(Sink sink, RunEnd runEnd = {});
  // `onIoThread`: removed by a sink itself, with no delivery to wait for but its own.
  void Remove(uint64_t id, bool onIoThread);
  // Hands the signal `m` to every sink (I/O thread).
  void Deliver(sd_bus_message* m);
  // Ends the run of signals delivered since the last call: calls every sink's end of run when
  // there were any (I/O thread).
  void EndRun();

 private:
  struct Entry {
    Sink sink;
    RunEnd runEnd;
  };

  std::mutex sinksMu;
  std::mutex deliveryMu;  // held while the I/O thread calls sinks
  std::map<uint64_t, std::shared_ptr<const Entry>> sinks;
  // The sinks of the signal being delivered (deliveryMu), kept to spare an allocation.
  std::vector<std::shared_ptr<const Entry>> targets;
  bool delivered = false;  // a signal has been delivered in this run (I/O thread only)
  uint64_t nextSinkId = 0;
};

}  // namespace hardenix::bus
