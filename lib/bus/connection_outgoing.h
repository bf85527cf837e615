// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: the messages a connection sends. Its own calls, pending until
// their replies come, and the match rules it has the bus driver keep for it, counted so that
// many users of one rule share it; its signals; the replies (and error replies) to incoming
// calls. Everything but the match rules runs with the bus lock held: on the I/O thread, or on
// a worker sending its own reply. Calls are started and completed on the I/O thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/wire.h"
#include "hardenix/bus/connection.h"

namespace hardenix::bus {

class Outgoing {
 public:
  using Done = std::function<void(Result<Message>)>;

  explicit Outgoing(sd_bus* const& bus) : bus(bus) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // ---- calls (I/O thread) ----
  void StartCall(const MethodCall& c, Done done);
  // Completes the calls still pending with Disconnected, once the bus is closed.
  void FailPending();
  // ---- match rules (any thread but the I/O thread, which `conn` refuses blocking calls) ----
  Result<void> AddMatch(Connection& conn, const std::string& rule);
  // Errors of RemoveMatch are returned; the count is then kept.
  Result<void> RemoveMatch(Connection& conn, const std::string& rule);
  // ---- signals ----
  Result<void> SendSignal(const std::string& path, const std::string& interface,
                          const std::string& member, const std::vector<Variant>& body);
  // ---- replies to incoming calls ----
  // A message to make the reply to a released call from: its serial, and nothing else.
  wire::MessagePtr StandIn(uint64_t cookie);
  // Answers `call` (addressed to `caller` unless sd-bus did so already) with `reply`, whose
  // out-values a typed handler's call holds.
  void Answer(sd_bus_message* call, const Reply& reply, const Invocation* typed,
              const std::string& caller);
  // Answers `call` (from `caller`) with `error`, unless the caller asked for no reply.
  void ReplyError(sd_bus_message* call, const Error& error, const std::string& caller = {});

 private:
  struct OutCall {
    Outgoing* self;
    uint64_t token;
    Done done;
  };

  int SendTo(sd_bus_message* answer, const std::string& caller);
  int SendError(sd_bus_message* call, const std::string& name, const std::vector<Variant>& body,
                const std::string& caller);
  static void Complete(OutCall& call, Result<Message> result);
  void SendNoReply(sd_bus_message* m, Done done);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  Result<Message> ReplyResult(sd_bus_message* m);

  sd_bus* const& bus;
  // I/O thread only.
  uint64_t nextToken = 0;
  std::unordered_map<uint64_t, std::unique_ptr<OutCall>> outgoing;
  // Held across the bus driver's call, so that a rule is never added and removed out of order.
  std::mutex matchMu;
  std::map<std::string, uint32_t> matchUsers;  // rule text -> number of its users
};

}  // namespace hardenix::bus
