// SPDX-License-Identifier: LGPL-2.1-or-later
// The benchmarks' load generator: client connections of its own on plain sd-bus that call one
// method of the hardening object back to back and measure what they get.
//
//   bench::CallPlan status{"com.velmor.daemon.Hardenix", "Status", nullptr};
//   bench::LoadResult r = bench::RunLoad(address, status, {.clients = 8, .duration = 3s});
//   printf("%.0f calls/s, p99 %.0f us, %llu errors\n", r.CallsPerSecond(), r.p99Us, r.errors);
//
// Each client is a thread with its own bus connection making synchronous calls, one after the
// other; an error reply counts as an error, not as a call. HeldCalls sends many calls at once
// and leaves them waiting, to load a server with calls that are blocked somewhere behind it.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/bus_names.h"

namespace hardenix::bench {

using protocol::kBusName;
using protocol::kInterfaceName;
using protocol::kObjectPath;

// One method call: interface, member, and a function that appends the arguments (or null).
struct CallPlan {
  std::string interface;
  std::string member;
  int (*appendArgs)(sd_bus_message* call) = nullptr;
};

struct LoadOptions {
  int clients = 1;
  // The run ends after `duration`, or after `count` calls in all when count is not 0.
  std::chrono::milliseconds duration{3000};
  uint64_t count = 0;
};

struct LoadResult {
  uint64_t calls = 0;   // answered with a method return
  uint64_t errors = 0;  // error replies and failed sends
  double seconds = 0;   // from the first call to the last answer
  double p50Us = 0;     // latency percentiles of the successful calls, microseconds
  double p99Us = 0;
  std::string firstError;

  double CallsPerSecond() const { return seconds > 0 ? calls / seconds : 0; }
};

// Connects the clients to the bus at `address`, then runs them together.
LoadResult RunLoad(const std::string& address, const CallPlan& call, const LoadOptions& options);

// One call's answer as text: the reply's first string (or "" when it has none), or
// "error <name>: <message>".
std::string CallText(const std::string& address, const CallPlan& call);

// Calls sent all at once over several connections and left pending (with a long timeout).
// Replies are only read by Answered, from the thread that made the object.
class HeldCalls {
 public:
  // Sends `count` calls spread over `connections` connections (the bus limits the replies one
  // connection may await, 128 by default on a system bus).
  static std::unique_ptr<HeldCalls> Send(const std::string& address, const CallPlan& call,
                                         int count, int connections);
  ~HeldCalls();

  int Sent() const { return sent_; }
  // Calls answered so far (reply or error), after reading what has arrived.
  int Answered();
  int Errors() const { return errors_; }
  // The name and text of the first error reply, "" when there was none.
  const std::string& FirstError() const { return firstError_; }

 private:
  HeldCalls() = default;
  static int onReply(sd_bus_message* reply, void* self, sd_bus_error*);

  std::vector<sd_bus*> buses_;
  int sent_ = 0;
  int answered_ = 0;
  int errors_ = 0;
  std::string firstError_;
};

// Appends the Enable arguments (false, false and three passwords).
int AppendEnableArgs(sd_bus_message* call);
// Appends device type 1 for GetLabel.
int AppendLabelType1(sd_bus_message* call);

}  // namespace hardenix::bench
