// SPDX-License-Identifier: LGPL-2.1-or-later
// Subscriptions to one signal: the match rules asked for, the handlers on the shared loop, and
// the owner of a well-known sender followed through NameOwnerChanged.
#include "hardenix/proxy/subscription.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "hardenix/proxy/call.h"
#include "hardenix/proxy/signal_loop.h"

namespace hardenix::proxy {

namespace {

constexpr char kDriverName[] = "org.freedesktop.DBus";
constexpr char kDriverPath[] = "/org/freedesktop/DBus";
// Signals queued for the shared loop's thread before further ones are dropped.
constexpr int kSharedLoopCapacity = 1024;

// A name that some connection owns for a time: neither a unique name nor the bus driver's.
bool isWellKnown(const std::string& sender) {
  return !sender.empty() && sender[0] != ':' && sender != kDriverName;
}

// The unique name that owns a well-known name now, as the dispatch thread sees it.
class NameOwner {
 public:
  // A NameOwnerChanged: the bus sends it before anything the new owner sends, so it is always
  // the newest word.
  void Changed(std::string owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
    followed_ = true;
  }
  // The bus driver's answer to GetNameOwner, asked after following began: older than any
  // NameOwnerChanged seen meanwhile, which then stands.
  void Answered(std::string owner) {
    std::lock_guard lock(mu_);
    if (!followed_) owner_ = std::move(owner);
  }
  bool Owns(const std::string& sender) const {
    std::lock_guard lock(mu_);
    return !owner_.empty() && owner_ == sender;
  }

 private:
  mutable std::mutex mu_;
  std::string owner_;
  bool followed_ = false;
};

// What a subscription's handler reaches on the dispatch thread.
struct Delivery {
  SignalDelivery deliver;
  DroppedSignal onDropped;
  std::shared_ptr<NameOwner> owner;  // for a well-known sender only
  std::atomic<uint64_t> dropped = 0;

  void Handle(const bus::Message& signal) {
    if (owner && !owner->Owns(signal.sender)) return;
    if (deliver(signal)) return;
    ++dropped;
    if (onDropped) onDropped(signal);
  }
};

// The bus driver's announcements of new owners of names.
const SignalSource kNameOwnerChanged{kDriverName, kDriverPath, kDriverName, "NameOwnerChanged"};

}  // namespace

std::string MatchRuleOf(const SignalSource& source) {
  std::string rule = "type='signal'";
  auto add = [&rule](const char* key, const std::string& value) {
    if (!value.empty()) rule += std::string(",") + key + "='" + value + "'";
  };
  add("sender", source.sender);
  add("interface", source.interfaceName);
  add("member", source.member);
  add("path", source.path);
  return rule;
}

struct Subscription::State {
  std::shared_ptr<bus::Connection> conn;
  std::shared_ptr<SignalLoop> loop;
  std::vector<SignalHandlerId> handlers;
  std::vector<std::string> rules;
  std::shared_ptr<Delivery> delivery;

  // Asks the bus for `rule`, given back by Cancel.
  bus::Result<void> AddMatch(const std::string& rule) {
    bus::Result<void> added = conn->AddMatch(rule);
    if (added) rules.push_back(rule);
    return added;
  }
  void AddHandler(const SignalSource& source, SignalHandlerFunc handler) {
    SignalRule selects{source.sender, source.path, source.interfaceName + "." + source.member};
    handlers.push_back(loop->AddHandler(std::move(selects), std::move(handler)));
  }
  // Follows the owner of `name` from now on, then asks who owns it.
  bus::Result<void> FollowOwner(const std::string& name) {
    auto owner = std::make_shared<NameOwner>();
    auto followed = AddMatch(MatchRuleOf(kNameOwnerChanged) + ",arg0='" + name + "'");
    if (!followed) return followed;
    AddHandler(kNameOwnerChanged, [owner, name](const bus::Message& signal) {
      std::string changed, oldOwner, newOwner;
      if (Store(signal.body, changed, oldOwner, newOwner) && changed == name) {
        owner->Changed(std::move(newOwner));
      }
    });
    // An error here (NameHasNoOwner) means no owner yet: the first owner comes as a change.
    bus::Result<bus::Message> reply = conn->Call({.destination = kDriverName,
                                                  .path = kDriverPath,
                                                  .interface = kDriverName,
                                                  .member = "GetNameOwner",
                                                  .args = {bus::Variant::String(name)}});
    std::string unique;
    if (reply && Store(reply->body, unique)) owner->Answered(std::move(unique));
    delivery->owner = std::move(owner);
    return {};
  }
};

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() {
  Cancel();
}

void Subscription::Cancel() {
  std::shared_ptr<State> state = std::exchange(state_, nullptr);
  if (!state) return;
  for (SignalHandlerId id : state->handlers) state->loop->RemoveHandler(id);
  // A rule the bus driver fails to drop stays on the bus; the connection's count forgets it.
  for (const std::string& rule : state->rules) (void)state->conn->RemoveMatch(rule);
}

uint64_t Subscription::Dropped() const {
  return state_ ? state_->delivery->dropped.load() : 0;
}

bus::Result<Subscription> Subscribe(const std::shared_ptr<bus::Connection>& conn,
                                    const SignalSource& source, SignalDelivery deliver,
                                    DroppedSignal onDropped) {
  auto state = std::make_shared<Subscription::State>();
  state->conn = conn;
  state->loop = SharedSignalLoop(conn);
  state->delivery = std::make_shared<Delivery>();
  state->delivery->deliver = std::move(deliver);
  state->delivery->onDropped = std::move(onDropped);
  // Held from here on, so a failure below gives back what was taken.
  Subscription subscription(state);
  if (isWellKnown(source.sender)) {
    if (auto followed = state->FollowOwner(source.sender); !followed) return followed.error();
  }
  if (auto added = state->AddMatch(MatchRuleOf(source)); !added) return added.error();
  // The loop compares senders byte for byte; a well-known one is checked by the delivery.
  SignalSource selects = source;
  if (isWellKnown(selects.sender)) selects.sender.clear();
  state->AddHandler(selects, [delivery = state->delivery](const bus::Message& signal) {
    delivery->Handle(signal);
  });
  return subscription;
}

std::shared_ptr<SignalLoop> SharedSignalLoop(const std::shared_ptr<bus::Connection>& conn) {
  static std::mutex mu;
  // Never destroyed: a loop may be dropped while the process exits.
  static auto* loops = new std::map<const bus::Connection*, std::weak_ptr<SignalLoop>>();
  std::lock_guard lock(mu);
  std::erase_if(*loops, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<SignalLoop>& slot = (*loops)[conn.get()];
  if (std::shared_ptr<SignalLoop> loop = slot.lock()) return loop;
  auto loop = std::make_shared<SignalLoop>(conn, kSharedLoopCapacity);
  loop->Start();
  slot = loop;
  return loop;
}

}  // namespace hardenix::proxy
