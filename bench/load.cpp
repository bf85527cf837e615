// SPDX-License-Identifier: LGPL-2.1-or-later
// The load generator: client threads with their own sd-bus connections, and held calls.
#include "bench/load.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <thread>

namespace hardenix::bench {

namespace {

using Clock = std::chrono::steady_clock;
// One hour in microseconds. It is given explicitly because 0 would select sd-bus's much shorter
// default and end the held calls early.
constexpr uint64_t kHeldTimeoutUsec = 3600ull * 1000 * 1000;

// Returns a started connection that the caller must release, or null. Being marked a bus client
// makes sd-bus send Hello first, which a message bus demands before other traffic.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// A new call message for `call` with its arguments, or null.
sd_bus_message* newCall(sd_bus* bus, const CallPlan& call) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, kBusName, kObjectPath, call.interface.c_str(),
                                     call.member.c_str()) < 0)
    return nullptr;
  // sd_bus_message_unref returns null, so this both frees the half-built message and reports the
  // failure.
  if (call.appendArgs && call.appendArgs(m) < 0) return sd_bus_message_unref(m);
  return m;
}

// What one client thread measured.
struct ClientTally {
  std::vector<uint32_t> latencyNs;
  uint64_t errors = 0;
  std::string firstError;

  void Error(const char* what) {
    if (errors++ == 0) firstError = what;
  }
};

// Shared by the clients of one run: the calls left to make when the run is counted.
struct RunState {
  const CallPlan& call;
  const LoadOptions& options;
  std::atomic<int64_t> left;
  // Written once, by the barrier's completion step before any client is released, so the clients
  // read it without a lock.
  Clock::time_point end;
};

// fetch_sub yields the value before the subtraction: with one call left and two clients, one sees
// 1 and goes, the other sees 0 and stops. The counter then drops below zero, so it must be signed.
// Failed calls use up the count too.
bool takeOne(RunState& run) {
  if (run.options.count > 0) return run.left.fetch_sub(1) > 0;
  return Clock::now() < run.end;
}

void oneCall(sd_bus* bus, const CallPlan& plan, ClientTally& tally) {
  sd_bus_message* call = newCall(bus, plan);
  if (!call) return tally.Error("building the call failed");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The message is already built, so the time covers only sending the call and waiting for its
  // answer.
  const auto start = Clock::now();
  const int r = sd_bus_call(bus, call, 0, &error, &reply);
  const auto took = Clock::now() - start;
  if (r < 0) {
    tally.Error(error.name ? error.name : std::strerror(-r));
  } else {
    tally.latencyNs.push_back(
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
}

// Picks the sample at index p * (n - 1), rounded down: for 200 samples and p = 0.99 that is
// 197.01, so index 197. nth_element sorts only as far as needed and reorders the caller's vector.
double percentileUs(std::vector<uint32_t>& ns, double p) {
  if (ns.empty()) return 0;
  auto at = ns.begin() + static_cast<ptrdiff_t>(p * (ns.size() - 1));
  std::nth_element(ns.begin(), at, ns.end());
  return *at / 1000.0;
}

LoadResult summarise(std::vector<ClientTally>& tallies, double seconds) {
  LoadResult result;
  result.seconds = seconds;
  std::vector<uint32_t> all;
  for (ClientTally& t : tallies) {
    all.insert(all.end(), t.latencyNs.begin(), t.latencyNs.end());
    // Copies until a tally with errors has been added, so the text kept is that of the first
    // failing client by index, not the earliest in time.
    if (result.errors == 0) result.firstError = t.firstError;
    result.errors += t.errors;
  }
  result.calls = all.size();
  result.p50Us = percentileUs(all, 0.50);
  result.p99Us = percentileUs(all, 0.99);
  return result;
}

}  // namespace

LoadResult RunLoad(const std::string& address, const CallPlan& call, const LoadOptions& options) {
  // Each thread writes only its own element, and the vector is not resized while they run, so no
  // lock is needed before the join.
  std::vector<ClientTally> tallies(options.clients);
  std::vector<sd_bus*> buses;
  for (int i = 0; i < options.clients; ++i) buses.push_back(connect(address));
  RunState run{call, options, static_cast<int64_t>(options.count), {}};
  Clock::time_point start;
  // The last client to arrive starts the clock, so connecting is not measured.
  std::barrier ready(options.clients, [&]() noexcept {
    start = Clock::now();
    run.end = start + options.duration;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < options.clients; ++i) {
    threads.emplace_back([&, i] {
      // A client without a connection must arrive too, or the others would wait at the barrier
      // forever.
      ready.arrive_and_wait();
      if (!buses[i]) return tallies[i].Error("cannot connect to the bus");
      while (takeOne(run)) oneCall(buses[i], call, tallies[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (sd_bus* bus : buses) sd_bus_flush_close_unref(bus);
  return summarise(tallies, seconds);
}

std::string CallText(const std::string& address, const CallPlan& call) {
  sd_bus* bus = connect(address);
  sd_bus_message* m = bus ? newCall(bus, call) : nullptr;
  if (!m) {
    sd_bus_unref(bus);
    return "error: cannot make the call";
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string text;
  if (sd_bus_call(bus, m, 0, &error, &reply) < 0) {
    text = std::string("error ") + (error.name ? error.name : "?") + ": " +
           (error.message ? error.message : "");
  } else if (const char* s = nullptr; sd_bus_message_read(reply, "s", &s) > 0) {
    // s points into the reply, so the text is copied before the reply is released.
    text = s;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  sd_bus_flush_close_unref(bus);
  return text;
}

// Failed connections are left out and the calls go round the rest in turn: 5 calls over 2
// connections become 3 and 2. With no connection at all, nothing is sent and Sent() stays 0.
std::unique_ptr<HeldCalls> HeldCalls::Send(const std::string& address, const CallPlan& call,
                                           int count, int connections) {
  std::unique_ptr<HeldCalls> held(new HeldCalls);
  for (int i = 0; i < connections; ++i) {
    if (sd_bus* bus = connect(address)) held->buses_.push_back(bus);
  }
  for (int i = 0; i < count && !held->buses_.empty(); ++i) {
    sd_bus* bus = held->buses_[i % held->buses_.size()];
    sd_bus_message* m = newCall(bus, call);
    // With no slot requested, the bus itself keeps the callback until the reply. The callback gets
    // the object's raw address, which stays the same when the unique_ptr is moved.
    if (m && sd_bus_call_async(bus, nullptr, m, onReply, held.get(), kHeldTimeoutUsec) >= 0)
      ++held->sent_;
    sd_bus_message_unref(m);
  }
  // Pushes out messages still queued, since nothing else drives these connections until Answered
  // is called.
  for (sd_bus* bus : held->buses_) (void)sd_bus_flush(bus);
  return held;
}

HeldCalls::~HeldCalls() {
  for (sd_bus* bus : buses_) sd_bus_close_unref(bus);
}

// Handles what is ready on each connection without waiting. onReply runs inside sd_bus_process on
// this thread, so plain ints suffice as counters.
int HeldCalls::Answered() {
  for (sd_bus* bus : buses_) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
  }
  return answered_;
}

// A call that times out also lands here, as an error reply made by sd-bus, and counts as answered.
int HeldCalls::onReply(sd_bus_message* reply, void* self, sd_bus_error*) {
  auto* held = static_cast<HeldCalls*>(self);
  ++held->answered_;
  if (!sd_bus_message_is_method_error(reply, nullptr)) return 0;
  if (held->errors_++ == 0) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    // The ": " keeps the string from ever being empty and stops the newline trimming below.
    held->firstError_ = std::string(e->name) + ": " + (e->message ? e->message : "");
    while (held->firstError_.back() == '\n') held->firstError_.pop_back();
  }
  return 0;
}

// sd-bus reads each "b" from the variable arguments as an int, hence the plain zeros.
int AppendEnableArgs(sd_bus_message* call) {
  return sd_bus_message_append(call, "bbsss", 0, 0, "sys-pw", "secu-pw", "aud-pw");
}

int AppendLabelType1(sd_bus_message* call) {
  return sd_bus_message_append(call, "i", 1);
}

}  // namespace hardenix::bench
