// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: the messages a connection sends. Its own calls, pending until
// their replies come, and the match rules it has the bus driver keep for it, counted so that
// many users of one rule share it; its signals; the replies (and error replies) to incoming
// calls. Everything but the match rules runs with the bus lock held: on the I/O thread, on a
// worker sending its own reply, or on a thread starting its own blocking call. Calls are
// completed on the I/O thread.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/wire.h"
#include "hardenix/bus/connection.h"

namespace hardenix::bus {

class Outgoing {
 public:
  using Done = std::function<void(Result<Message>)>;

  // One call this process makes, from its start until it ends: with its reply, or with an
  // error before one came. Linked into the list of pending calls while it awaits the reply.
  class Pending {
   public:
    // The reply (or error reply) `m`; null when the call was sent with no reply expected.
    virtual void Answered(Outgoing& out, sd_bus_message* m) = 0;
    // The call could not be sent, or the connection ended before the reply came.
    virtual void Failed(const Error& err) = 0;

   protected:
    ~Pending() = default;

   private:
    friend class Outgoing;
    Outgoing* owner = nullptr;
    Pending* prev = nullptr;
    Pending* next = nullptr;
  };

  explicit Outgoing(sd_bus* const& bus) : bus(bus) {}
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;

  // ---- calls (with the bus lock held) ----
  // Starts the call `header` with the arguments `body` writes; `call` then hears how it ends,
  // exactly once, and may be freed by then. Its reply comes on the I/O thread.
  void StartCall(const CallHeader& header, const CallBody& body, Pending& call);
  // The same with the arguments as Variants and the reply as a Message.
  void StartCall(const MethodCall& c, Done done);
  // Completes the calls still pending with Disconnected, once the bus is closed.
  void FailPending();
  // The reply `m` as a Message, or its error: an error reply, or Disconnected while the
  // connection is closing.
  Result<Message> ReplyResult(sd_bus_message* m);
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
  int SendTo(sd_bus_message* answer, const std::string& caller);
  int SendError(sd_bus_message* call, const std::string& name, const std::vector<Variant>& body,
                const std::string& caller);
  Result<void> CheckCallNames(const CallHeader& header);
  int NewCall(const CallHeader& header, const CallBody& body, sd_bus_message** m);
  void Link(Pending& call);
  void Unlink(Pending& call);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*);

  sd_bus* const& bus;
  // The calls awaiting their replies (bus lock).
  Pending* pending = nullptr;
  // The destination, path and interface of the last call whose names were found valid (bus
  // lock). Checking a name costs hundreds of instructions; a process mostly calls one object.
  struct CheckedNames {
    std::string destination;
    std::string path;
    std::string interface;
  };
  std::optional<CheckedNames> lastChecked;
  // Held across the bus driver's call, so that a rule is never added and removed out of order.
  std::mutex matchMu;
  std::map<std::string, uint32_t> matchUsers;  // rule text -> number of its users
};

}  // namespace hardenix::bus
