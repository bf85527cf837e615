// SPDX-License-Identifier: LGPL-2.1-or-later
// A gate for bus method handlers in the FinishCalls tests: each call that passes it waits
// until the gate opens, then answers its own arguments. The test (or the exiting server) waits
// until a number of calls are held, then opens the gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hardenix/bus/method.h"

namespace hardenix::reliability {

class CallGate {
 public:
  // A handler body: holds the call until Open, then echoes its arguments.
  bus::Reply Pass(const bus::Message& call) {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return bus::Reply(call.body);
  }
  // True once at least n calls have reached the gate, false when `limit` passed first.
  bool WaitForWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // The method "Hold" (u -> u) whose calls pass this gate; the gate must outlive its export.
  bus::Method HoldMethod() {
    bus::Method hold;
    hold.busMethod = true;
    hold.inSignatures = {"u"};
    hold.outSignatures = {"u"};
    hold.invoke = [this](const bus::Message& call) { return Pass(call); };
    return hold;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace hardenix::reliability
