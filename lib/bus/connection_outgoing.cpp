// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection's outgoing messages: calls this process makes and their replies, signals, and
// the replies (and error replies) to incoming calls. Everything here runs with the bus lock
// held: on the I/O thread, on a worker sending its own reply, or on a thread starting its own
// blocking call.
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "bus/connection_impl.h"

namespace hardenix::bus {

using wire::MessagePtr;

namespace conn {

std::string ErrnoText(int negativeErrno) {
  return std::strerror(-negativeErrno);
}

Error DisconnectedError() {
  return Error::Received(kErrorDisconnected, {Variant::String("Connection closed")});
}

Error TransportErr(int negativeErrno) {
  if (negativeErrno == -ENOTCONN || negativeErrno == -ECONNRESET) {
    return DisconnectedError();
  }
  return Error::Failed(ErrnoText(negativeErrno));
}

Result<void> CheckNames(const std::string& destination, const std::string& path,
                        const std::string& interface, const std::string& member,
                        bool interfaceRequired) {
  if (!destination.empty() && !IsValidBusName(destination)) {
    return Error::Failed("invalid bus name '" + destination + "'");
  }
  if (!IsValidObjectPath(path)) return Error::Failed("invalid object path '" + path + "'");
  if ((interfaceRequired || !interface.empty()) && !IsValidInterfaceName(interface)) {
    return Error::Failed("invalid interface name '" + interface + "'");
  }
  return CheckMember(member);
}

Result<void> CheckMember(const std::string& member) {
  if (!IsValidMemberName(member)) return Error::Failed("invalid member name '" + member + "'");
  return {};
}

}  // namespace conn

using conn::CheckNames;
using conn::DisconnectedError;
using conn::ErrnoText;
using conn::TransportErr;

// sd-bus makes a reply from the call it answers, of which it takes the serial (and the sender,
// as the reply's destination). The received call is not kept, its arguments may be large: a
// reply is made from an empty stand-in sealed with the call's serial, and addressed here.
MessagePtr Outgoing::StandIn(uint64_t cookie) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, nullptr, "/", nullptr, "Call");
  MessagePtr m(raw);
  if (r >= 0) r = sd_bus_message_seal(raw, cookie, 0);
  if (r < 0) return nullptr;
  return m;
}

// Sends `answer` to `caller` unless sd-bus has addressed it already (a reply made from the
// received call).
int Outgoing::SendTo(sd_bus_message* answer, const std::string& caller) {
  int r = 0;
  if (!caller.empty() && !sd_bus_message_get_destination(answer)) {
    r = sd_bus_message_set_destination(answer, caller.c_str());
  }
  if (r >= 0) r = sd_bus_send(bus, answer, nullptr);
  return r;
}

void Outgoing::Answer(sd_bus_message* call, const Reply& reply, const Invocation* typed,
                      const std::string& caller) {
  if (!reply) return ReplyError(call, reply.error(), caller);
  sd_bus_message* ret = nullptr;
  int r = sd_bus_message_new_method_return(call, &ret);
  MessagePtr owned(ret);
  if (r >= 0 && typed) {
    MessageWriter out(ret);
    typed->WriteResults(out);
    r = out.error();
  } else if (r >= 0) {
    r = wire::Append(ret, *reply);
  }
  if (r >= 0) r = SendTo(ret, caller);
  if (r < 0 && r != -ENOTCONN) {
    ReplyError(call, Error::Failed("The reply could not be sent: " + ErrnoText(r)), caller);
  }
}

// Answers `call` (from `caller`) with `error`, unless the caller asked for no reply. An error
// whose name or body cannot be sent becomes a Failed error with the readable message, or
// without a body.
void Outgoing::ReplyError(sd_bus_message* call, const Error& error, const std::string& caller) {
  if (sd_bus_message_get_expect_reply(call) <= 0) return;
  Error sendable = IsValidInterfaceName(error.name()) ? error : Error::Failed(error.text());
  if (SendError(call, sendable.name(), sendable.body(), caller) >= 0) return;
  if (SendError(call, sendable.name(), {}, caller) >= 0) return;
}

int Outgoing::SendError(sd_bus_message* call, const std::string& name,
                        const std::vector<Variant>& body, const std::string& caller) {
  sd_bus_error e = {name.c_str(), nullptr, 0};
  sd_bus_message* ret = nullptr;
  int r = sd_bus_message_new_method_error(call, &ret, &e);
  MessagePtr owned(ret);
  if (r >= 0) r = wire::Append(ret, body);
  if (r >= 0) r = SendTo(ret, caller);
  return r;
}

// ---- outgoing calls and signals --------------------------------------------------------

namespace {

// Writes a MethodCall's Variants and hands its reply on as a Message.
class VariantBody final : public CallBody {
 public:
  explicit VariantBody(const std::vector<Variant>& args) : args(args) {}
  void Write(MessageWriter& out) const override {
    for (const Variant& v : args) out.PutVariant(v);
  }
  bool Read(MessageReader&) override { return false; }
  void Take(Message) override {}

 private:
  const std::vector<Variant>& args;
};

// A call started with CallAsync: it owns itself until it ends and hands its result on.
class AsyncCall final : public Outgoing::Pending {
 public:
  explicit AsyncCall(Outgoing::Done done) : done(std::move(done)) {}
  void Answered(Outgoing& out, sd_bus_message* m) override {
    std::unique_ptr<AsyncCall> self(this);
    if (m) return Deliver(out.ReplyResult(m));
    Message empty;
    empty.type = MessageType::kMethodReturn;
    Deliver(std::move(empty));
  }
  void Failed(const Error& err) override {
    std::unique_ptr<AsyncCall> self(this);
    Deliver(err);
  }

 private:
  void Deliver(Result<Message> result) {
    try {
      done(std::move(result));
    } catch (...) {
    }
  }
  Outgoing::Done done;
};

}  // namespace

void Outgoing::StartCall(const MethodCall& c, Done done) {
  VariantBody body(c.args);
  StartCall({.destination = c.destination,
             .path = c.path,
             .interface = c.interface,
             .member = c.member,
             .flags = c.flags,
             .timeoutUsec = c.timeoutUsec,
             .sensitive = c.sensitive},
            body, *new AsyncCall(std::move(done)));
}

// The call message: names checked, the body written, the header flags set.
int Outgoing::NewCall(const CallHeader& h, const CallBody& body, sd_bus_message** m) {
  int r = sd_bus_message_new_method_call(
      bus, m, h.destination.empty() ? nullptr : h.destination.c_str(), h.path.c_str(),
      h.interface.empty() ? nullptr : h.interface.c_str(), h.member.c_str());
  if (r >= 0 && h.sensitive) r = sd_bus_message_sensitive(*m);
  if (r >= 0) {
    MessageWriter out(*m);
    body.Write(out);
    r = out.error();
  }
  if (r >= 0 && (h.flags & kFlagNoAutoStart)) r = sd_bus_message_set_auto_start(*m, 0);
  if (r >= 0 && (h.flags & kFlagAllowInteractiveAuthorization)) {
    r = sd_bus_message_set_allow_interactive_authorization(*m, 1);
  }
  if (r >= 0 && (h.flags & kFlagNoReplyExpected)) r = sd_bus_message_set_expect_reply(*m, 0);
  return r;
}

// CheckNames, sparing the checks of the names the last call found valid.
Result<void> Outgoing::CheckCallNames(const CallHeader& h) {
  if (lastChecked && lastChecked->destination == h.destination && lastChecked->path == h.path &&
      lastChecked->interface == h.interface) {
    return conn::CheckMember(h.member);
  }
  if (auto named = CheckNames(h.destination, h.path, h.interface, h.member, false); !named) {
    return named;
  }
  lastChecked = CheckedNames{h.destination, h.path, h.interface};
  return {};
}

void Outgoing::StartCall(const CallHeader& h, const CallBody& body, Pending& call) {
  if (auto named = CheckCallNames(h); !named) return call.Failed(named.error());
  sd_bus_message* raw = nullptr;
  int r = NewCall(h, body, &raw);
  MessagePtr m(raw);
  if (r >= 0 && (h.flags & kFlagNoReplyExpected)) {
    r = sd_bus_send(bus, raw, nullptr);
    if (r >= 0) return call.Answered(*this, nullptr);
  }
  if (r < 0) return call.Failed(TransportErr(r));
  // Zero means "no limit" to our callers; sd-bus reads zero as its default of 25 s and
  // UINT64_MAX as no timeout.
  r = sd_bus_call_async(bus, nullptr, raw, OnReply, &call,
                        h.timeoutUsec ? h.timeoutUsec : UINT64_MAX);
  if (r < 0) return call.Failed(TransportErr(r));
  Link(call);
}

void Outgoing::Link(Pending& call) {
  call.owner = this;
  call.prev = nullptr;
  call.next = pending;
  if (pending) pending->prev = &call;
  pending = &call;
}

void Outgoing::Unlink(Pending& call) {
  if (call.prev) {
    call.prev->next = call.next;
  } else {
    pending = call.next;
  }
  if (call.next) call.next->prev = call.prev;
  call.prev = call.next = nullptr;
}

void Outgoing::FailPending() {
  while (Pending* call = pending) {
    Unlink(*call);
    call->Failed(DisconnectedError());
  }
}

int Outgoing::OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* call = static_cast<Pending*>(userdata);
  Outgoing& self = *call->owner;
  self.Unlink(*call);
  try {
    call->Answered(self, m);
  } catch (...) {
  }
  return 0;
}

Result<Message> Outgoing::ReplyResult(sd_bus_message* m) {
  Message reply;
  int r = wire::Snapshot(m, reply);
  if (r < 0) return Error::Failed("malformed reply: " + ErrnoText(r));
  if (reply.type != MessageType::kError) return reply;
  // While sd-bus closes a lost connection it fails each pending call with its own error.
  if (sd_bus_is_open(bus) <= 0) return DisconnectedError();
  return Error::Received(reply.errorName, std::move(reply.body));
}

Result<void> Outgoing::SendSignal(const std::string& path, const std::string& interface,
                                  const std::string& member, const std::vector<Variant>& body) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(bus, &raw, path.c_str(), interface.c_str(), member.c_str());
  MessagePtr m(raw);
  if (r >= 0) r = wire::Append(raw, body);
  if (r >= 0) r = sd_bus_send(bus, raw, nullptr);
  if (r == -ENOTCONN || r == -ECONNRESET) return TransportErr(r);
  if (r < 0) return Error::Failed("emitting " + interface + "." + member + ": " + ErrnoText(r));
  return {};
}

// ---- match rules ----------------------------------------------------------------------

namespace {

Result<void> CallDriver(Connection& conn, const std::string& member, const std::string& rule) {
  auto reply = conn.Call({.destination = "org.freedesktop.DBus",
                          .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = member,
                          .args = {Variant::String(rule)}});
  if (!reply.ok()) return reply.error();
  return {};
}

}  // namespace

Result<void> Outgoing::AddMatch(Connection& conn, const std::string& rule) {
  std::lock_guard<std::mutex> lock(matchMu);
  uint32_t& count = matchUsers[rule];
  if (count == 0) {
    if (auto called = CallDriver(conn, "AddMatch", rule); !called) return called;
  }
  ++count;
  return {};
}

Result<void> Outgoing::RemoveMatch(Connection& conn, const std::string& rule) {
  std::lock_guard<std::mutex> lock(matchMu);
  auto entry = matchUsers.find(rule);
  if (entry == matchUsers.end() || entry->second == 0) return {};
  if (entry->second == 1) {
    if (auto called = CallDriver(conn, "RemoveMatch", rule); !called) return called;
  }
  --entry->second;
  return {};
}

}  // namespace hardenix::bus
