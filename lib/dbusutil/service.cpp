// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/service.h"

#include <utility>

#include "dbusutil/dbusutil.h"
#include "dbusutil/prop_changes.h"
#include "dbusutil/service_state.h"

namespace hardenix::dbusutil {
namespace {

// Serves implementing objects on one bus connection, asks the bus daemon about names, and blocks a
// process until it may quit. Export turns implementers into a ServerObject through
// NewServerObject, and the StopExport calls find that object again in the registry by address or
// path. Wait blocks on a QuitNotice while timer callbacks run check, which rearms itself or calls
// Quit. The registry tables, hasCall and the stored notice share the lock mu; the timer state has
// its own, checkMu.
constexpr char kDriverName[] = "org.freedesktop.DBus";
constexpr char kDriverPath[] = "/org/freedesktop/DBus";
// RequestName flag: fail instead of queueing for the name.
constexpr uint32_t kNameFlagDoNotQueue = 4;
// RequestName reply: this connection is now the primary owner.
constexpr uint32_t kNameReplyPrimaryOwner = 1;

// `implementer` served by a new ServerObject of `service` at `path`; builds the interface's
// description the first time its name is seen.
bus::Result<std::shared_ptr<ServedInterface>> MakeServedInterface(Service& service,
                                                                  Implementer* core,
                                                                  const std::string& path) {
  if (core == nullptr) return bus::Error::Failed("implementer is null");
  ServiceState& state = StateOf(service);
  const InterfaceDescription* description;
  {
    // Held from the lookup to the insertion, so two threads creating the same interface cannot
    // both build its description.
    std::unique_lock lock(state.mu);
    std::string name = core->GetInterfaceName();
    auto it = state.descriptions.find(name);
    if (it == state.descriptions.end()) {
      it = state.descriptions.emplace(name, describeInterface(*core)).first;
    }
    description = &it->second;  // entries are never removed, so the address stays valid
  }
  auto record = std::make_shared<ServedInterface>();
  record->core = core;
  record->propChanges = std::make_shared<PropChanges>();
  record->props = bindProperties(*record, *description, *core, service, path);
  return record;
}

}  // namespace

const void* getImplementerPointer(const Implementer& implementer) {
  // The cast to a void pointer gives the start of the most derived object, so an object reached
  // through different base classes still has one key.
  return dynamic_cast<const void*>(&implementer);
}

ServiceState& StateOf(const Service& service) {
  return *service.state;
}

Service::Service(std::shared_ptr<bus::Connection> connection)
    : conn(std::move(connection)), state(std::make_unique<ServiceState>()) {}

// Defined here, where ServiceState is complete, because destroying the unique_ptr that holds it
// needs the full type.
Service::~Service() = default;

namespace {
bus::Result<std::shared_ptr<Service>> serviceOn(
    bus::Result<std::shared_ptr<bus::Connection>> conn) {
  if (!conn) return conn.error();
  return Service::Create(std::move(conn.value()));
}
}  // namespace

bus::Result<std::shared_ptr<Service>> Service::ConnectSystem() {
  return serviceOn(bus::Connection::System());
}

bus::Result<std::shared_ptr<Service>> Service::ConnectSession() {
  return serviceOn(bus::Connection::Session());
}

std::shared_ptr<Service> Service::Create(std::shared_ptr<bus::Connection> conn) {
  return std::shared_ptr<Service>(new Service(std::move(conn)));
}

bus::Result<bus::Message> Service::callDriver(const std::string& member,
                                              std::vector<bus::Variant> args) {
  return conn->Call({kDriverName, kDriverPath, kDriverName, member, std::move(args)});
}

template <class T>
bus::Result<T> Service::askDriver(const std::string& member, const std::string& name) {
  auto reply = callDriver(member, {bus::Variant::String(name)});
  if (!reply) return reply.error();
  T value{};
  // An empty body and a first value of another type end in the same error. If GetConnPID got a
  // string, the text would name signature "s" where "u" was wanted.
  if (reply->body.empty() || !bus::FromVariant(reply->body[0], value)) {
    return bus::Error::Failed("reply of " + member + " has signature \"" + reply->signature +
                              "\", not \"" + bus::SignatureOf<T>() + "\"");
  }
  return value;
}

bus::Result<void> Service::RequestName(const std::string& name) {
  auto reply = callDriver("RequestName",
                          {bus::Variant::String(name), bus::Variant::Uint32(kNameFlagDoNotQueue)});
  if (!reply) return reply.error();
  // An empty body or a value that is not a uint32 leaves code null and is an error, like any reply
  // code other than 1.
  const uint32_t* code = reply->body.empty() ? nullptr : reply->body[0].get<uint32_t>();
  if (!code || *code != kNameReplyPrimaryOwner) {
    return bus::Error::Failed("name " + name + " already taken");
  }
  return {};
}

bus::Result<void> Service::ReleaseName(const std::string& name) {
  // The numeric reply (released, not existent, not owner) is not looked at.
  auto reply = callDriver("ReleaseName", {bus::Variant::String(name)});
  if (!reply) return reply.error();
  return {};
}

bus::Result<uint32_t> Service::GetConnPID(const std::string& name) {
  return askDriver<uint32_t>("GetConnectionUnixProcessID", name);
}

bus::Result<uint32_t> Service::GetConnUID(const std::string& name) {
  return askDriver<uint32_t>("GetConnectionUnixUser", name);
}

bus::Result<std::string> Service::GetNameOwner(const std::string& name) {
  return askDriver<std::string>("GetNameOwner", name);
}

bus::Result<bool> Service::NameHasOwner(const std::string& name) {
  return askDriver<bool>("NameHasOwner", name);
}

// A failure part-way drops the records made so far, but descriptions already built stay in the
// service's table and are reused later.
bus::Result<std::shared_ptr<ServerObject>> NewServerObject(
    Service& service, const std::string& path, const std::vector<Implementer*>& implementers) {
  if (!bus::IsValidObjectPath(path)) return bus::Error::Failed("path invalid");
  if (implementers.empty()) return bus::Error::Failed("no implementer");
  std::vector<std::shared_ptr<ServedInterface>> records;
  std::vector<std::string> names;
  for (Implementer* core : implementers) {
    // A null entry skips the duplicate test and is turned down by MakeServedInterface below.
    if (core != nullptr) {
      std::string name = core->GetInterfaceName();
      for (const auto& earlier : names) {
        if (earlier == name) return bus::Error::Failed("interface duplicated");
      }
      names.push_back(std::move(name));
    }
    auto record = MakeServedInterface(service, core, path);
    if (!record) return record.error();
    records.push_back(std::move(record.value()));
  }
  return std::make_shared<ServerObject>(service, path, std::move(records));
}

bus::Result<void> Service::Export(const std::string& path,
                                  const std::vector<Implementer*>& implementers) {
  auto object = NewServerObject(*this, path, implementers);
  if (!object) return object.error();
  return object.value()->Export();
}

bus::Result<void> Service::StopExport(Implementer* implementer) {
  auto object = implementer ? state->ObjectOf(*implementer) : nullptr;
  if (!object) return bus::Error::Failed("server object not found");
  // ObjectOf has released mu by now, as the withdrawal needs that lock itself, and the shared_ptr
  // keeps the object alive when its table entries go.
  return object->StopExport();
}

bus::Result<void> Service::StopExportByPath(const std::string& path) {
  auto object = state->ObjectAt(path);
  if (!object) return bus::Error::Failed("server object not found");
  return object->StopExport();
}

std::shared_ptr<ServerObject> ServiceState::ObjectOf(const Implementer& implementer) const {
  std::shared_lock lock(mu);
  auto it = implObjMap.find(getImplementerPointer(implementer));
  return it == implObjMap.end() ? nullptr : it->second;
}

std::shared_ptr<ServerObject> ServiceState::ObjectAt(const std::string& path) const {
  std::shared_lock lock(mu);
  auto it = objMap.find(path);
  return it == objMap.end() ? nullptr : it->second;
}

bool Service::IsExported(Implementer* implementer) const {
  return state->ObjectOf(*implementer) != nullptr;
}

const InterfaceDescription* ServiceState::DescriptionOf(const Implementer& implementer) const {
  std::string name = implementer.GetInterfaceName();
  std::shared_lock lock(mu);
  auto it = descriptions.find(name);
  return it == descriptions.end() ? nullptr : &it->second;
}

// Auto-quit.

void QuitNotice::Fire() {
  {
    // Set under m_ so that a waiter cannot find fired_ false, miss the notification and then
    // sleep. The flag is never reset, so a later wait returns at once.
    std::lock_guard lock(m_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool QuitNotice::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

void QuitNotice::Wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return fired_; });
}

// With an interval of 10 and next_ at 20, a call at 13 returns 20 and moves next_ to 30. A call at
// 35 instead skips 15 / 10 + 1 = 2 intervals, moves next_ to 40 and returns 35. The interval must
// not be zero; Wait makes a ticker only for a positive one.
CheckTicker::Clock::time_point CheckTicker::Next(Clock::time_point now) {
  if (next_ > now) {
    auto tick = next_;
    next_ += interval_;
    return tick;
  }
  // Busy past one or more ticks: deliver one now, drop the others.
  next_ += ((now - next_) / interval_ + 1) * interval_;
  return now;
}

// Wait reads the interval once as it starts, and no lock is taken here, so call this before Wait.
// Without a predicate, an idle interval alone is enough to quit.
void Service::SetAutoQuitHandler(std::chrono::nanoseconds interval,
                                 std::function<bool()> predicate) {
  state->quitCheckInterval = interval;
  state->canQuit = std::move(predicate);
}

void Service::DelayAutoQuit() {
  std::unique_lock lock(state->mu);
  state->hasCall = true;
}

void Service::Quit() {
  std::unique_lock lock(state->mu);
  // Without a notice stored by Wait there is nothing to fire. The reset below makes a second Quit
  // do nothing, while the waiting thread holds its own reference to the notice.
  if (!state->quit) return;
  state->quit->Fire();
  state->quit.reset();
}

void Service::Wait() {
  auto notice = std::make_shared<QuitNotice>();
  {
    std::unique_lock lock(state->mu);
    // Stored before the first check is armed, so a check that calls Quit finds a notice to fire.
    state->quit = notice;
  }
  if (state->quitCheckInterval > std::chrono::nanoseconds::zero()) {
    {
      std::lock_guard lock(state->checkMu);
      state->checking = true;
    }
    scheduleCheck(
        std::make_shared<CheckTicker>(CheckTicker::Clock::now(), state->quitCheckInterval));
  }
  notice->Wait();
  uint64_t pending;
  {
    std::lock_guard lock(state->checkMu);
    state->checking = false;  // a check running now arms no other
    // Taken out under checkMu but cancelled after its release: a running check may need checkMu in
    // scheduleCheck, and CancelTimer would then wait for it forever.
    pending = std::exchange(state->checkTimer, 0);
  }
  if (pending != 0) conn->CancelTimer(pending);  // waits for a check that runs now
}

void Service::scheduleCheck(std::shared_ptr<CheckTicker> ticker) {
  // Held across RunAt, so a check that fires at once cannot arm its successor before this timer's
  // id is stored, and an older id never overwrites a newer one.
  std::lock_guard lock(state->checkMu);
  if (!state->checking) return;
  const auto when = ticker->Next(CheckTicker::Clock::now());
  state->checkTimer = conn->RunAt(when, [this, ticker] { check(ticker); });
}

// With a 10 s interval, a DelayAutoQuit at 3 s makes the check at 10 s clear hasCall and rearm. If
// nothing sets it again, the check at 20 s asks canQuit, with no lock held; an answer of false
// only arms the next check.
void Service::check(std::shared_ptr<CheckTicker> ticker) {
  bool active;
  {
    std::shared_lock lock(state->mu);
    active = state->hasCall;
  }
  DBUSUTIL_DEBUG("Service.Wait tick hasCall: %s", active ? "true" : "false");
  if (active) {
    std::unique_lock lock(state->mu);
    state->hasCall = false;
  } else if (!state->canQuit || state->canQuit()) {
    Quit();
    return;
  }
  scheduleCheck(std::move(ticker));
}

}  // namespace hardenix::dbusutil
