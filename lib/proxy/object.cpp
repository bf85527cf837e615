// SPDX-License-Identifier: LGPL-2.1-or-later
// The proxy base: remote calls through the connection layer, remote properties through
// org.freedesktop.DBus.Properties, the per-object extra store, and the signal side.
#include "hardenix/proxy/object.h"

#include <algorithm>
#include <any>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hardenix/bus/queue.h"
#include "hardenix/proxy/rule_counter.h"
#include "hardenix/proxy/signal_loop.h"

namespace hardenix::proxy {

// Carries a proxy's traffic with one remote object: calls and property writes go out, signals come
// in. A call becomes a shared record that the reply callback fills and pushes onto a completion
// queue, where CallAndWait waits for it; CallDirect skips the record and the queue. Signals arrive
// either through a self-contained Subscription or through a loop that AttachSignalLoop must set
// before the Connect and Remove methods are used. That loop's bookkeeping and the extra store
// share one mutex: the capitalised methods that touch them lock it, while connectSignal, addMatch
// and the lower-case remove helpers expect it held.
std::shared_ptr<CallQueue> MakeCallQueue(size_t capacity) {
  return std::make_shared<CallQueue>(capacity);
}

// Orders by interface and then by property, so equally named properties of two interfaces keep
// separate callback lists.
struct PropChangedKey {
  std::string interfaceName;
  std::string propName;
  auto operator<=>(const PropChangedKey&) const = default;
};

// The signal side of one proxy; guarded by the proxy's lock.
struct ObjectProxy::SignalSide {
  std::shared_ptr<proxy::SignalLoop> sigLoop;
  // When true, the proxy itself adds and removes match rules on the bus; when false, it only
  // registers handlers and ignores the rule text.
  bool ruleAuto = false;
  // A rule present here has been added on the bus once and has at least one handler; removeHandler
  // erases the entry together with its last id.
  std::map<std::string, std::vector<SignalHandlerId>> ruleHandlersMap;  // used if ruleAuto
  std::vector<SignalHandlerId> handleIds;                               // used otherwise
  // The one loop handler behind all ConnectPropertyChanged callbacks. With ruleAuto its id is also
  // filed in ruleHandlersMap; otherwise it is kept here only and not in handleIds.
  SignalHandlerId propChangedHandlerId = kNoHandler;
  std::map<PropChangedKey, std::vector<PropChangedCallback>> propChangedCallbacks;
};

// What the PropertiesChanged dispatch reaches on the loop's thread. It is shared with the
// dispatch handler, so a signal being dispatched while the proxy is dropped finds it intact.
struct ObjectProxy::SharedState {
  // Not recursive: a method that holds it must call the lower-case helpers, because calling a
  // locking method again would deadlock.
  std::mutex mu;
  std::unique_ptr<std::map<std::string, std::any>> extraMap;
  std::unique_ptr<SignalSide> signalSide;
};

namespace {

constexpr char kPropertiesChangedName[] = "org.freedesktop.DBus.Properties.PropertiesChanged";

// Programming faults stop the process.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Removes the first `id` from `ids`; whether there was one.
bool removeFirst(std::vector<SignalHandlerId>& ids, SignalHandlerId id) {
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) return false;
  ids.erase(it);
  return true;
}

struct PropertiesChangedBody {
  std::string interfaceName;
  VariantMap changed;
  std::vector<std::string> invalidated;
};

// A PropertiesChanged body (sa{sv}as), or nothing when it has another shape.
std::optional<PropertiesChangedBody> decodePropertiesChanged(const bus::Message& signal) {
  PropertiesChangedBody body;
  if (!Store(signal.body, body.interfaceName, body.changed, body.invalidated)) return std::nullopt;
  return body;
}

}  // namespace

PendingCall RemoteObject::Start(const std::string& method, CallOptions options,
                                std::shared_ptr<CallQueue> done,
                                std::vector<bus::Variant> args) const {
  auto call = std::make_shared<Call>();
  call->method = method;
  call->done = std::move(done);
  // The last dot separates interface from member: "org.freedesktop.DBus.Properties.Set" gives
  // "org.freedesktop.DBus.Properties" and "Set". A name without a dot, such as "Ping", is sent
  // with an empty interface.
  size_t dot = method.rfind('.');
  bus::MethodCall message;
  message.destination = destination;
  message.path = path;
  message.interface = dot == std::string::npos ? "" : method.substr(0, dot);
  message.member = dot == std::string::npos ? method : method.substr(dot + 1);
  message.args = std::move(args);
  message.flags = options.flags;
  // A zero timeout in the options means the proxy's own callTimeout.
  const std::chrono::microseconds timeout = options.timeout.count() ? options.timeout : callTimeout;
  message.timeoutUsec = static_cast<uint64_t>(timeout.count());
  message.sensitive = options.sensitive;
  if (!conn) {
    // Without a connection the call still completes through the queue, before Start returns, so
    // callers handle this failure like any other reply. The error recorded at construction wins
    // over the general one.
    call->outcome =
        unreachable.value_or(bus::Error::Failed("proxy is not attached to a connection"));
    call->done->TryPush(call);
    return call;
  }
  // The reply callback runs on the connection's I/O thread: it only fills the record and
  // hands it on, never waiting for room in the queue.
  conn->CallAsync(std::move(message), [call](bus::Result<bus::Message> reply) {
    if (reply.ok()) {
      call->body = std::move(reply->body);
    } else {
      call->outcome = reply.error();
    }
    // Pushed only after the record is filled, so whoever pops it reads a finished call. The lambda
    // shares ownership of the record, which therefore outlives a caller that dropped its
    // PendingCall.
    call->done->TryPush(call);
  });
  return call;
}

PendingCall RemoteObject::CallAndWait(const std::string& method, CallOptions options,
                                      std::vector<bus::Variant> args) const {
  auto queue = MakeCallQueue();
  // The returned record is ignored because the same one comes out of the queue. The queue is
  // private to this call, so the first item popped is the right one.
  Start(method, options, queue, std::move(args));
  return *queue->Pop();
}

bus::Result<void> RemoteObject::CallDirect(const std::string& interfaceName,
                                           const std::string& member, const CallOptions& options,
                                           bus::CallBody& body) const {
  // Here the error is returned straight away, as there is no call record to carry it.
  if (!conn)
    return unreachable.value_or(bus::Error::Failed("proxy is not attached to a connection"));
  const std::chrono::microseconds timeout = options.timeout.count() ? options.timeout : callTimeout;
  return conn->CallDirect({.destination = destination,
                           .path = path,
                           .interface = interfaceName,
                           .member = member,
                           .flags = options.flags,
                           .timeoutUsec = static_cast<uint64_t>(timeout.count()),
                           .sensitive = options.sensitive},
                          body);
}

ObjectProxy::~ObjectProxy() {
  // A proxy dropped with subscriptions would leave the loop calling into freed memory.
  std::lock_guard<std::mutex> lock(state->mu);
  // Null when no loop was ever attached; removeAllHandlers dereferences it without a check.
  if (state->signalSide) removeAllHandlers();
}

// SharedState is defined only in this source file, so code that sees just its declaration needs
// this function to create one.
std::shared_ptr<ObjectProxy::SharedState> ObjectProxy::newSharedState() {
  return std::make_shared<SharedState>();
}

ObjectProxy::ObjectProxy(std::shared_ptr<bus::Connection> connection, std::string serviceName,
                         std::string path) {
  Attach(std::move(connection), std::move(serviceName), std::move(path));
}

ObjectProxy::ObjectProxy(bus::Result<std::shared_ptr<bus::Connection>> connection,
                         std::string serviceName, std::string path) {
  if (connection) {
    Attach(std::move(connection).value(), std::move(serviceName), std::move(path));
  } else {
    // The connection error is stored in the object, so later calls and subscriptions return the
    // original cause instead of a general message.
    obj = RemoteObject{nullptr, std::move(serviceName), std::move(path), connection.error(),
                       obj.callTimeout};
  }
}

void ObjectProxy::Attach(std::shared_ptr<bus::Connection> connection, std::string serviceName,
                         std::string path) {
  // Copied before the move on the next statement, which empties the parameter. Calls use the
  // connection inside obj, while the signal methods use this one.
  conn = connection;
  // Replacing the whole object clears an earlier connection error but carries over the configured
  // call timeout.
  obj = RemoteObject{std::move(connection), std::move(serviceName), std::move(path), std::nullopt,
                     obj.callTimeout};
}

bus::Result<void> ObjectProxy::setProperty(Flags flags, const std::string& interfaceName,
                                           const std::string& propName, bus::Variant boxed) const {
  // Blocks until the reply arrives and keeps only its outcome, since Set returns no value.
  return obj
      .CallAndWait(
          std::string(kPropertiesInterface) + ".Set", {.flags = flags},
          {bus::Variant::String(interfaceName), bus::Variant::String(propName), std::move(boxed)})
      ->outcome;
}

bus::Result<Subscription> ObjectProxy::subscribe(const std::string& interfaceName,
                                                 const std::string& member, SignalDelivery deliver,
                                                 DroppedSignal onDropped) const {
  if (!conn)
    return obj.unreachable.value_or(bus::Error::Failed("proxy is not attached to a connection"));
  // Subscribe uses the connection's shared loop and keeps its rules and handlers in the returned
  // Subscription. AttachSignalLoop is not needed here, and RemoveAllHandlers does not affect it.
  return Subscribe(conn, {ServiceName(), ObjectPath(), interfaceName, member}, std::move(deliver),
                   std::move(onDropped));
}

bus::Result<Subscription> ObjectProxy::subscribeProperty(
    const std::string& interfaceName, const std::string& propName,
    std::function<bool(const bus::Variant& value)> deliver, DroppedSignal onDropped) const {
  // Names are captured by value because the function runs later, on the loop's thread.
  auto deliverChange = [interfaceName, propName,
                        deliver = std::move(deliver)](const bus::Message& signal) {
    std::string changedInterface;
    VariantMap changed;
    std::vector<std::string> invalidated;
    // Returning false makes the subscription count the signal as dropped and pass it to onDropped.
    // A signal about another interface or property returns true, as it was merely not meant for
    // this subscriber.
    if (!Store(signal.body, changedInterface, changed, invalidated)) return false;
    if (changedInterface != interfaceName) return true;
    auto value = changed.find(propName);
    return value == changed.end() || deliver(value->second);
  };
  return subscribe(kPropertiesInterface, "PropertiesChanged", std::move(deliverChange),
                   std::move(onDropped));
}

void ObjectProxy::SetExtra(const std::string& key, std::any value) {
  std::lock_guard<std::mutex> lock(state->mu);
  // The map is created on the first store, so a proxy without extras carries only a null pointer.
  if (!state->extraMap) state->extraMap = std::make_unique<std::map<std::string, std::any>>();
  (*state->extraMap)[key] = std::move(value);
}

std::optional<std::any> ObjectProxy::GetExtra(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state->mu);
  if (!state->extraMap) return std::nullopt;
  auto it = state->extraMap->find(key);
  if (it == state->extraMap->end()) return std::nullopt;
  // Returns a copy, which later SetExtra calls do not change. A missing key gives nullopt, which
  // differs from a key stored with an empty any.
  return it->second;
}

void ObjectProxy::AttachSignalLoop(std::shared_ptr<proxy::SignalLoop> loop, bool ruleAuto) {
  // Match rules are added on conn, so a loop reading another connection would never see the
  // signals they let through.
  if (!loop || loop->Conn() != conn) fatal("dbus conn not same");
  std::lock_guard<std::mutex> lock(state->mu);
  // A second attach changes nothing: the first loop and its ruleAuto setting stay, because
  // registered ids belong to that loop.
  if (state->signalSide) return;
  state->signalSide = std::make_unique<SignalSide>();
  state->signalSide->sigLoop = std::move(loop);
  state->signalSide->ruleAuto = ruleAuto;
}

ObjectProxy::SignalSide& ObjectProxy::requireSignalSide() {
  if (!state->signalSide) {
    fatal("proxy::ObjectProxy::AttachSignalLoop must be called before subscribing");
  }
  return *state->signalSide;
}

bus::Result<SignalHandlerId> ObjectProxy::ConnectSignal(const std::string& matchRule,
                                                        const proxy::SignalRule& rule,
                                                        proxy::SignalHandlerFunc handler) {
  std::lock_guard<std::mutex> lock(state->mu);
  requireSignalSide();
  return connectSignal(matchRule, rule, std::move(handler));
}

bus::Result<SignalHandlerId> ObjectProxy::connectSignal(const std::string& matchRule,
                                                        const proxy::SignalRule& rule,
                                                        proxy::SignalHandlerFunc handler) {
  SignalSide& ext = *state->signalSide;
  if (ext.ruleAuto) {
    // The rule is requested before the handler is registered, so a failure here leaves nothing to
    // undo.
    if (auto added = addMatch(matchRule); !added) return std::move(added).error();
  }
  SignalHandlerId id = ext.sigLoop->AddHandler(rule, std::move(handler));
  if (ext.ruleAuto) {
    addRuleHandlerId(matchRule, id);
  } else {
    ext.handleIds.push_back(id);
  }
  return id;
}

bus::Result<void> ObjectProxy::addMatch(const std::string& matchRule) {
  // A rule already in the map is not added again. Two handlers on one rule text cause one
  // AddMatch, and the one RemoveMatch follows when the second of them is removed.
  if (state->signalSide->ruleHandlersMap.count(matchRule)) return {};
  return conn->AddMatch(matchRule);
}

void ObjectProxy::addRuleHandlerId(const std::string& matchRule, SignalHandlerId id) {
  state->signalSide->ruleHandlersMap[matchRule].push_back(id);
}

std::string ObjectProxy::getMatchRulePropertiesChanged() const {
  return MatchRulePropertiesChanged(ObjectPath(), ServiceName());
}

proxy::SignalRule ObjectProxy::propertiesChangedRule() const {
  // The sender stays empty, which matches any sender: SignalRule compares senders byte for byte,
  // and signals carry the unique name where the proxy may hold a well-known one.
  return {"", ObjectPath(), kPropertiesChangedName};
}

bus::Result<SignalHandlerId> ObjectProxy::ConnectPropertiesChanged(
    PropertiesChangedCallback callback) {
  if (!callback) return bus::Error::Failed("no callback was given");
  std::lock_guard<std::mutex> lock(state->mu);
  SignalSide& ext = requireSignalSide();
  // connectSignal reads the rule text only with ruleAuto, so an empty one will do otherwise.
  std::string matchRule = ext.ruleAuto ? getMatchRulePropertiesChanged() : "";
  auto handler = [callback = std::move(callback)](const bus::Message& signal) {
    if (auto body = decodePropertiesChanged(signal)) {
      callback(body->interfaceName, body->changed, body->invalidated);
    }
  };
  return connectSignal(matchRule, propertiesChangedRule(), std::move(handler));
}

bus::Result<void> ObjectProxy::ConnectPropertyChanged(const std::string& interfaceName,
                                                      const std::string& propName,
                                                      PropChangedCallback callback) {
  std::lock_guard<std::mutex> lock(state->mu);
  // The callback is stored only once the common handler is in place, so a failed AddMatch leaves
  // no entry behind.
  if (auto ready = initPropertiesChangedHandler(); !ready) return ready;
  state->signalSide->propChangedCallbacks[{interfaceName, propName}].push_back(std::move(callback));
  return {};
}

bus::Result<void> ObjectProxy::initPropertiesChangedHandler() {
  SignalSide& ext = requireSignalSide();
  if (ext.propChangedHandlerId != kNoHandler) return {};
  // The state owns the loop and the loop owns this handler, so a strong pointer here would close a
  // cycle and keep all three alive.
  auto handler = [weak = std::weak_ptr<SharedState>(state)](const bus::Message& signal) {
    propChangedHandler(weak, signal);
  };
  if (ext.ruleAuto) {
    std::string matchRule = getMatchRulePropertiesChanged();
    if (auto added = addMatch(matchRule); !added) return added;
    ext.propChangedHandlerId = ext.sigLoop->AddHandler(propertiesChangedRule(), handler);
    // Filing the id under the rule keeps the rule on the bus while either this handler or one from
    // ConnectPropertiesChanged needs it.
    addRuleHandlerId(matchRule, ext.propChangedHandlerId);
  } else {
    ext.propChangedHandlerId = ext.sigLoop->AddHandler(propertiesChangedRule(), handler);
  }
  return {};
}

void ObjectProxy::propChangedHandler(const std::weak_ptr<SharedState>& weak,
                                     const bus::Message& signal) {
  // The strong pointer keeps the state alive for the whole dispatch, even if a callback drops the
  // proxy.
  std::shared_ptr<SharedState> shared = weak.lock();
  auto body = decodePropertiesChanged(signal);
  if (!shared || !body) return;
  // Each callback list is copied under mu and called without it.
  auto callbacksOf = [&shared](const PropChangedKey& key) -> std::vector<PropChangedCallback> {
    std::lock_guard<std::mutex> lock(shared->mu);
    if (!shared->signalSide) return {};
    const auto& table = shared->signalSide->propChangedCallbacks;
    auto it = table.find(key);
    return it == table.end() ? std::vector<PropChangedCallback>() : it->second;
  };
  for (const auto& [name, value] : body->changed) {
    for (const auto& callback : callbacksOf({body->interfaceName, name})) callback(true, value);
  }
  // Invalidated names come without a value: with changed {A: 1} and invalidated [B], callbacks for
  // A get (true, 1) and those for B get false with a default Variant.
  for (const auto& name : body->invalidated) {
    for (const auto& callback : callbacksOf({body->interfaceName, name})) {
      callback(false, bus::Variant());
    }
  }
}

void ObjectProxy::RemoveHandler(SignalHandlerId id) {
  std::lock_guard<std::mutex> lock(state->mu);
  requireSignalSide();
  // Two reserved ids select groups of handlers; any other value is taken as an id returned by a
  // Connect method.
  if (id == kPropertiesChangedHandler) {
    removePropertiesChangedHandler();
  } else if (id == kAllHandlers) {
    removeAllHandlers();
  } else {
    removeHandler(id);
  }
}

void ObjectProxy::RemoveAllHandlers() {
  std::lock_guard<std::mutex> lock(state->mu);
  requireSignalSide();
  removeAllHandlers();
}

void ObjectProxy::removeHandler(SignalHandlerId id) {
  SignalSide& ext = *state->signalSide;
  // The loop selects handlers under its own lock and calls them without it, so a dispatch that had
  // already picked this one may still run it after removal.
  ext.sigLoop->RemoveHandler(id);
  if (!ext.ruleAuto) {
    removeFirst(ext.handleIds, id);
    return;
  }
  for (auto it = ext.ruleHandlersMap.begin(); it != ext.ruleHandlersMap.end(); ++it) {
    if (!removeFirst(it->second, id)) continue;
    if (it->second.empty()) {
      // A failed RemoveMatch leaves the rule on the bus; the proxy forgets it all the same.
      (void)conn->RemoveMatch(it->first);
      ext.ruleHandlersMap.erase(it);
    }
    // The loop gives out each id once, so no other rule can hold it; the erase above has also
    // invalidated the iterator.
    return;
  }
}

void ObjectProxy::removeAllHandlers() {
  SignalSide& ext = *state->signalSide;
  if (ext.ruleAuto) {
    for (const auto& [matchRule, ids] : ext.ruleHandlersMap) {
      for (SignalHandlerId id : ids) ext.sigLoop->RemoveHandler(id);
      (void)conn->RemoveMatch(matchRule);
    }
    ext.ruleHandlersMap.clear();
  } else {
    for (SignalHandlerId id : ext.handleIds) ext.sigLoop->RemoveHandler(id);
    ext.handleIds.clear();
  }
  // Without ruleAuto this removes the property handler, which handleIds does not list. With
  // ruleAuto the loop above has already removed it, so removing it again does nothing and only the
  // callbacks and the id remain to be reset.
  removePropertiesChangedHandler();
}

void ObjectProxy::removePropertiesChangedHandler() {
  SignalSide& ext = *state->signalSide;
  if (ext.propChangedHandlerId == kNoHandler) return;
  removeHandler(ext.propChangedHandlerId);
  // Drops the callbacks of every property at once, since they all depend on this one handler.
  ext.propChangedCallbacks.clear();
  // Resetting the id lets the next ConnectPropertyChanged register a new handler.
  ext.propChangedHandlerId = kNoHandler;
}

}  // namespace hardenix::proxy
