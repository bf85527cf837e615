// SPDX-License-Identifier: LGPL-2.1-or-later
// A connection's incoming calls: the export table routes each call, its caller and user are
// held to their bounds, its body is checked and decoded on the I/O thread, and a worker runs
// the handler and sends the reply.
#include <poll.h>

#include <utility>

#include "bus/connection_impl.h"
#include "bus/connection_routing.h"

namespace hardenix::bus {

namespace {

using conn::OrEmpty;

// Callers' users asked of the bus driver at once. The bus lets a connection await at most 128
// replies; the workers' own calls (kMaxWorkers) and these stay within that.
constexpr size_t kMaxUserLookups = 16;
static_assert(Connection::kMaxWorkers + kMaxUserLookups < 128);

constexpr char kCallerLimitText[] =
    "Too many calls of this connection are waiting or running; try again later.";
constexpr char kUserLimitText[] =
    "Too many calls of this user are waiting or running; try again later.";
constexpr char kUnknownUserText[] = "The Unix user of the caller could not be determined.";
constexpr char kDecodeLimitText[] =
    "The arguments hold too many values or nest too deep to be read.";

// True when `got` is the concatenation of `method`'s in-argument signatures.
bool SignatureMatches(const Method& method, std::string_view got) {
  for (const auto& one : method.inSignatures) {
    if (got.substr(0, one.size()) != one) return false;
    got.remove_prefix(one.size());
  }
  return got.empty();
}

}  // namespace

Result<void> Connection::Export(const std::string& path, const std::string& interface,
                                MethodTable table) {
  if (!IsValidObjectPath(path)) return Error::Failed("invalid object path '" + path + "'");
  if (!IsValidInterfaceName(interface)) {
    return Error::Failed("invalid interface name '" + interface + "'");
  }
  if (impl_->router.Export(path, interface, std::move(table))) {
    impl_->loop.Post([router = &impl_->router, path] { router->ClaimPath(path); });
  }
  return {};
}

Result<void> Connection::Unexport(const std::string& path, const std::string& interface) {
  if (!IsValidObjectPath(path)) return Error::Failed("invalid object path '" + path + "'");
  if (impl_->router.Unexport(path, interface)) {
    impl_->loop.Post([router = &impl_->router, path] { router->ClaimPath(path); });
  }
  return {};
}

bool CallRouter::Export(const std::string& path, const std::string& interface, MethodTable table) {
  auto shared = std::make_shared<const MethodTable>(std::move(table));
  std::lock_guard lock(exportMu);
  auto [byPath, added] = exports.try_emplace(path);
  byPath->second[interface] = std::move(shared);
  return added;
}

bool CallRouter::Unexport(const std::string& path, const std::string& interface) {
  std::lock_guard lock(exportMu);
  auto byPath = exports.find(path);
  if (byPath == exports.end()) return false;
  byPath->second.erase(interface);
  if (!byPath->second.empty()) return false;
  exports.erase(byPath);
  return true;
}

// ---- incoming calls ---------------------------------------------------------------------

int CallRouter::OnCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<CallRouter*>(userdata);
  try {
    self->Dispatch(m);
  } catch (...) {
    try {
      self->out.ReplyError(m, Error::Failed("internal error"));
    } catch (...) {
    }
  }
  return 1;  // every call is ours, answered now or later
}

// sd-bus looks a call's path up among its objects, then each shorter prefix of it in turn
// (a hash lookup each) down to the fallback at "/", which takes every call. An exported path
// gets a fallback of its own, found at the first lookup. sd-bus also keeps every path above it,
// and at any path it keeps it would answer some calls itself (Introspect, a Properties call
// with bad arguments) unless a fallback there takes them first: those paths get OnCall as
// well. Either way OnCall routes every call, so what a caller sees does not depend on these.
void CallRouter::ClaimPath(const std::string& path) {
  for (std::string node = path; node.size() > 1; node.resize(node.rfind('/'))) {
    bool wanted;  // `node` or a path below it is exported
    {
      std::lock_guard lock(exportMu);
      auto at = exports.lower_bound(node);  // "node/..." sorts right after "node"
      wanted = at != exports.end() && (at->first == node || (at->first.size() > node.size() &&
                                                             at->first.starts_with(node) &&
                                                             at->first[node.size()] == '/'));
    }
    auto slot = pathSlots.find(node);
    if (wanted && slot == pathSlots.end()) {
      sd_bus_slot* added = nullptr;
      if (sd_bus_add_fallback(bus, &added, node.c_str(), OnCall, this) >= 0) {
        pathSlots.emplace(node, added);
      }
    } else if (!wanted && slot != pathSlots.end()) {
      sd_bus_slot_unref(slot->second);
      pathSlots.erase(slot);
    }
  }
}

void CallRouter::ReleasePaths() {
  for (auto& [path, slot] : pathSlots) sd_bus_slot_unref(slot);
  pathSlots.clear();
}

Result<CallRouter::Route> CallRouter::Resolve(std::string_view path, std::string_view interface,
                                              std::string_view member) {
  std::lock_guard lock(exportMu);
  auto byPath = exports.find(path);
  if (byPath == exports.end()) {
    return Error::Named(kErrorUnknownObject, "Unknown object '" + std::string(path) + "'.");
  }
  for (const auto& [name, table] : byPath->second) {
    if (!interface.empty() && name != interface) continue;
    auto it = table->find(member);
    if (it != table->end() && it->second.busMethod) return Route{table, &it->second};
    if (!interface.empty()) break;
  }
  if (!interface.empty() && !byPath->second.count(interface)) {
    return Error::Named(kErrorUnknownInterface,
                        "Unknown interface '" + std::string(interface) + "'.");
  }
  return Error::Named(kErrorUnknownMethod, "Unknown method '" + std::string(member) +
                                               "' or interface '" + std::string(interface) + "'.");
}

void CallRouter::Dispatch(sd_bus_message* m) {
  const char* path = sd_bus_message_get_path(m);
  const char* interface = sd_bus_message_get_interface(m);
  const char* member = sd_bus_message_get_member(m);
  Result<Route> resolved = Resolve(OrEmpty(path), OrEmpty(interface), OrEmpty(member));
  if (!resolved) return out.ReplyError(m, resolved.error());
  Route& route = *resolved;
  if (refusingCalls) return out.ReplyError(m, ClosingError());
  const std::string got = OrEmpty(sd_bus_message_get_signature(m, 1));
  auto unreadable = [&](int error) {
    if (error == kDecodeLimitExceeded) {
      return Error::Named(kErrorLimitsExceeded, kDecodeLimitText);
    }
    return Error::Named(kErrorInvalidArgs, "Invalid arguments '" + got + "', expecting '" +
                                               route.method->InSignature() + "'.");
  };
  if (!SignatureMatches(*route.method, got)) return out.ReplyError(m, unreadable(-EINVAL));
  if (Result<void> screened = Screen(m, *route.method); !screened) {
    return out.ReplyError(m, screened.error());
  }
  if (route.method->runsOn == RunsOn::kIoThread) {
    Arguments args;
    if (int r = ReadCall(m, *route.method, args); r < 0) return out.ReplyError(m, unreadable(r));
    if (RunHere(m, *route.method, args)) return;
    // Handed over: read again from the start, for a worker.
  }
  // Counted before its arguments are decoded, so that a refused call costs no copy of them.
  const std::string caller = OrEmpty(sd_bus_message_get_sender(m));
  if (!limiter.EnterCaller(caller)) {
    return out.ReplyError(m, Error::Named(kErrorLimitsExceeded, kCallerLimitText));
  }
  auto in = std::make_unique<Incoming>();
  if (int r = ReadCall(m, *route.method, in->args); r < 0) {
    in.reset();  // what was decoded goes before the answer
    limiter.Leave(caller, std::nullopt);
    return out.ReplyError(m, unreadable(r));
  }
  if (sd_bus_message_get_expect_reply(m) > 0) sd_bus_message_get_cookie(m, &in->replyCookie);
  in->table = std::move(route.table);
  in->method = route.method;
  if (caller.empty()) return Submit(std::move(in));  // no bus driver to ask about it
  if (auto uid = limiter.UserOf(caller)) return Admit(std::move(in), *uid);
  AwaitUser(std::move(in));
}

void CallRouter::DropAwaitingUser() {
  awaitingUser.clear();  // no bus left to answer them on, nor to ask about their callers
  userLookupsDue.clear();
  awaitingUserCount = 0;
}

Error CallRouter::ClosingError() {
  return Error::Failed("The connection is closing.");
}

// Runs an accepted call whose caller's user is known, unless that user has its bound's worth
// of calls already.
void CallRouter::Admit(std::unique_ptr<Incoming> in, uid_t uid) {
  if (refusingCalls) return Refuse(std::move(in), ClosingError());
  if (!limiter.EnterUser(uid)) {
    return Refuse(std::move(in), Error::Named(kErrorLimitsExceeded, kUserLimitText));
  }
  in->uid = uid;
  Submit(std::move(in));
}

void CallRouter::Submit(std::unique_ptr<Incoming> in) {
  // The job owns the call until it is answered; a job of two pointers needs no allocation.
  Incoming* job = in.release();
  pool.Submit(job->method, [this, job] { RunCall(std::unique_ptr<Incoming>(job)); });
}

// Answers an accepted call that will not run (on the I/O thread).
void CallRouter::Refuse(std::unique_ptr<Incoming> in, Error why) {
  limiter.Leave(in->args.call.sender, in->uid);
  in->reply = std::move(why);
  if (in->replyCookie != 0 && bus) SendReply(*in);
}

// Holds an accepted call until the bus driver has told its caller's user.
void CallRouter::AwaitUser(std::unique_ptr<Incoming> in) {
  const std::string caller = in->args.call.sender;
  auto& waiting = awaitingUser[caller];
  waiting.push_back(std::move(in));
  ++awaitingUserCount;
  if (waiting.size() > 1) return;  // asked already
  userLookupsDue.push_back(caller);
  StartUserLookups();
}

void CallRouter::StartUserLookups() {
  while (userLookupsRunning < kMaxUserLookups && !userLookupsDue.empty()) {
    std::string caller = std::move(userLookupsDue.front());
    userLookupsDue.pop_front();
    ++userLookupsRunning;
    MethodCall ask{"org.freedesktop.DBus",
                   "/org/freedesktop/DBus",
                   "org.freedesktop.DBus",
                   "GetConnectionUnixUser",
                   {Variant::String(caller)}};
    out.StartCall(ask, [this, caller](Result<Message> answer) { UserLearned(caller, answer); });
  }
}

// The bus driver's answer about `caller`: its waiting calls run, or are refused when no
// user came back (the caller has gone, mostly).
void CallRouter::UserLearned(const std::string& caller, const Result<Message>& answer) {
  --userLookupsRunning;
  uint32_t uid = 0;
  const bool known = answer.ok() && answer->body.size() == 1 && FromVariant(answer->body[0], uid);
  if (known) limiter.LearnUser(caller, uid);
  auto node = awaitingUser.extract(caller);
  if (!node.empty()) {
    for (auto& in : node.mapped()) {
      --awaitingUserCount;
      if (known) {
        Admit(std::move(in), uid);
      } else {
        Refuse(std::move(in), Error::Named(kErrorLimitsExceeded, kUnknownUserText));
      }
    }
  }
  StartUserLookups();
}

// The method's first look at the call, from its leading arguments; no error when it has none.
Result<void> CallRouter::Screen(sd_bus_message* m, const Method& method) {
  if (!method.screen || sd_bus_message_rewind(m, 1) < 0) return {};
  MessageReader in(m);
  return method.screen(in);
}

// What the handler needs of the call: its arguments in its own types, or the body as
// Variants and the header fields only for handlers that take the whole message; the sender.
int CallRouter::ReadCall(sd_bus_message* m, const Method& method, Arguments& args) {
  if (method.read) {
    args.call.sender = OrEmpty(sd_bus_message_get_sender(m));
    int r = sd_bus_message_rewind(m, 1);
    if (r < 0) return r;
    MessageReader in(m);
    args.typed = method.read(in);
    return in.error();
  }
  if (method.takesMessage) return wire::Snapshot(m, args.call);
  args.call.sender = OrEmpty(sd_bus_message_get_sender(m));
  return wire::ReadBody(m, args.call.body);
}

// When the lock is taken, mostly by the I/O thread at work (and so awake anyway), the reply
// goes to the loop rather than making the worker sleep on the lock.
void CallRouter::RunCall(std::unique_ptr<Incoming> in) {
  in->reply = Invoke(*in->method, in->args);
  limiter.Leave(in->args.call.sender, in->uid);
  if (in->replyCookie == 0) return;
  std::unique_lock lock(busMu, std::try_to_lock);
  if (!lock) return HandReplyToLoop(std::move(in));
  if (!bus) return;  // the connection has ended and released the call message
  SendReply(*in);
  // What the socket did not take waits in sd-bus; the sleeping loop must watch for room.
  int events = sd_bus_get_events(bus);
  if (events > 0 && (events & POLLOUT)) loop.WakeLoop();
}

// Runs a call of a method that runs on the I/O thread, at once, and answers it from the
// received message. It skips the bounds per caller and per user: it is over before the next
// message is read, so no caller can have more than one of them waiting.
bool CallRouter::RunHere(sd_bus_message* m, const Method& method, Arguments& args) {
  runningHere = m;
  if (args.typed) args.typed->ForbidWaiting();
  const Reply reply = Invoke(method, args);
  runningHere = nullptr;
  if (args.typed && args.typed->WouldWait()) return false;
  if (sd_bus_message_get_expect_reply(m) > 0) out.Answer(m, reply, args.typed.get(), {});
  return true;
}

// Runs on a worker: the handler, with every exception turned into a Failed error.
Reply CallRouter::Invoke(const Method& method, Arguments& args) {
  try {
    // A typed handler's results stay with it (Invocation::WriteResults).
    if (args.typed) return args.typed->Run().transform([] { return std::vector<Variant>(); });
    if (method.invoke) return method.invoke(args.call);
    return Error::Failed("The method has no handler.");
  } catch (const std::exception& e) {
    return Error::Failed(e.what());
  } catch (...) {
    return Error::Failed("The method failed.");
  }
}

// Runs on a worker: the handler, then its reply. The worker sends the reply itself, under
// the bus lock, rather than waking the I/O thread for it: a thread hand-over costs more than
// the send, and one call's latency holds two of them otherwise.
void CallRouter::SendReply(const Incoming& in) {
  wire::MessagePtr call = out.StandIn(in.replyCookie);
  if (!call) return;  // out of memory: the caller's own timeout ends its wait
  out.Answer(call.get(), in.reply, in.args.typed.get(), in.args.call.sender);
}

void CallRouter::HandReplyToLoop(std::unique_ptr<Incoming> in) {
  Incoming* answered = in.release();
  if (!loop.Post([this, answered] { SendReply(*std::unique_ptr<Incoming>(answered)); })) {
    delete answered;  // the loop has ended and released the call message
  }
}

}  // namespace hardenix::bus
