// SPDX-License-Identifier: LGPL-2.1-or-later
// Objects exported without a class: checking their declarations, exporting and withdrawing
// them, and the gate that keeps their handlers from running once they are withdrawn.
#include "hardenix/dbusutil/exported.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "dbusutil/service_state.h"

namespace hardenix::dbusutil {
namespace {

// The gates whose passes the calling thread holds, innermost last.
thread_local std::vector<const detail::CallGate*> gatesPassedByThisThread;

// Signals and properties are kept in lists in declaration order, so a duplicate is found by a
// linear search.
template <class List, class Name>
bool hasName(const List& list, const Name& name) {
  return std::ranges::any_of(list, [&](const auto& entry) { return entry.name == name; });
}

}  // namespace

// --- CallGate -------------------------------------------------------------------------------

struct detail::CallGate::State {
  // Guards open and held together, so a pass is either counted before Close looks or refused after
  // it.
  std::mutex mu;
  std::condition_variable released;
  // A gate starts closed: passes are refused until exportOn opens it.
  bool open = false;
  size_t held = 0;
};

detail::CallGate::CallGate() : state_(std::make_unique<State>()) {}

detail::CallGate::~CallGate() = default;

// A refused pass has a null gate_, is not counted and leaves the thread's list alone, so its
// destructor has nothing to undo.
detail::CallGate::Pass::Pass(CallGate& gate) : gate_(&gate) {
  State& state = *gate.state_;
  std::lock_guard lock(state.mu);
  if (!state.open) {
    gate_ = nullptr;
    return;
  }
  ++state.held;
  // A thread may pass the same gate more than once, when one handler leads to another; each pass
  // adds its own entry.
  gatesPassedByThisThread.push_back(&gate);
}

// Must run on the thread that made the pass, since the entry is looked up in that thread's own
// list.
detail::CallGate::Pass::~Pass() {
  if (!gate_) return;
  auto& passed = gatesPassedByThisThread;
  // Searching from the back finds the innermost entry of this gate. base() points one past the
  // element found, hence the - 1.
  passed.erase(std::find(passed.rbegin(), passed.rend(), gate_).base() - 1);
  State& state = *gate_->state_;
  {
    std::lock_guard lock(state.mu);
    --state.held;
  }
  state.released.notify_all();
}

bus::Error detail::CallGate::Pass::Refusal() const {
  return bus::Error::Named(bus::kErrorUnknownObject, "The object is no longer exported.");
}

void detail::CallGate::Open() {
  std::lock_guard lock(state_->mu);
  state_->open = true;
}

// Refuses new passes, then waits until the passes of other threads are released. Passes of the
// calling thread are left out, because a handler that withdraws its own object would otherwise
// wait for itself. With two passes held, one by this thread, own is 1 and the wait ends when held
// drops to 1.
void detail::CallGate::Close() {
  const auto own = static_cast<size_t>(std::ranges::count(gatesPassedByThisThread, this));
  std::unique_lock lock(state_->mu);
  state_->open = false;
  state_->released.wait(lock, [&] { return state_->held <= own; });
}

// --- Declarations ---------------------------------------------------------------------------

ExportedObject::ExportedObject(std::string path, std::string interfaceName)
    : path_(std::move(path)), core_(std::make_shared<Core>()) {
  // A constructor fault is only recorded; it comes to light when the object is exported.
  if (!bus::IsValidObjectPath(path_)) fail("invalid object path '" + path_ + "'");
  if (!bus::IsValidInterfaceName(interfaceName)) {
    fail("invalid interface name '" + interfaceName + "'");
  }
  // This copy has to come before the next line moves interfaceName away.
  core_->info.typeName_ = interfaceName;
  core_->interfaceName = std::move(interfaceName);
}

// Through Unexport this waits for handlers still running on other threads, so it must not be
// called while holding a lock they need.
ExportedObject::~ExportedObject() {
  (void)Unexport();  // nothing to do when it is not exported
}

void ExportedObject::fail(std::string text) {
  // Keeps the first fault: once a failure is stored the condition is false and later texts are
  // dropped. Nothing here clears it, so the object can't be exported afterwards.
  if (declarationError_) declarationError_ = bus::Error::Failed(std::move(text));
}

// A declaration made too late is not just ignored: the fault stays recorded, so exporting the
// object again after a withdrawal fails with it.
bool ExportedObject::declarable(const std::string& name) {
  // The service reads the declarations while the object is exported.
  if (IsExported()) fail(name + " is declared while the object is exported");
  return !IsExported();
}

void ExportedObject::addMethod(std::string name, TypeInfo::MethodDecl decl) {
  if (!declarable(name)) return;
  if (!bus::IsValidMemberName(name)) return fail("invalid method name '" + name + "'");
  // try_emplace leaves an existing entry as it is, so the first declaration stays in the table
  // when a name is repeated.
  if (!core_->info.methods_.try_emplace(name, std::move(decl)).second) {
    fail("method " + name + " is declared twice");
  }
}

void ExportedObject::addSignal(TypeInfo::SignalDecl decl) {
  if (!declarable(decl.name)) return;
  if (!bus::IsValidMemberName(decl.name)) return fail("invalid signal name '" + decl.name + "'");
  if (hasName(core_->info.signals_, decl.name)) {
    return fail("signal " + decl.name + " is declared twice");
  }
  core_->info.signals_.push_back(std::move(decl));
}

void ExportedObject::addProperty(PropertyDecl decl) {
  if (!declarable(decl.name)) return;
  if (!bus::IsValidMemberName(decl.name)) {
    return fail("invalid property name '" + decl.name + "'");
  }
  if (hasName(core_->info.properties_, decl.name)) {
    return fail("property " + decl.name + " is declared twice");
  }
  core_->info.properties_.push_back(std::move(decl));
}

// The cast is unchecked: object must be the Core of an ExportedObject. The pass is built directly
// in the caller's variable, so it belongs to the calling thread and lasts as long as that
// variable.
detail::CallGate::Pass ExportedObject::accessorPass(Implementer& object) {
  return detail::CallGate::Pass(static_cast<Core&>(object).gate);
}

// --- Export and withdrawal ------------------------------------------------------------------

bus::Result<void> Service::Export(ExportedObject& object) {
  return object.exportOn(*this);
}

// Holds mu_ throughout, so two threads can't export the same object at once. The checks come
// before anything is registered, and a refused object stays unexported and can be tried again,
// except after a declaration fault, which is permanent.
bus::Result<void> ExportedObject::exportOn(Service& service) {
  std::lock_guard lock(mu_);
  if (service_) return bus::Error::Failed("object " + path_ + " is exported already");
  if (!declarationError_) return declarationError_;
  if (StateOf(service).ObjectAt(path_)) {
    return bus::Error::Failed("another object is exported at " + path_);
  }
  // A service describes an interface name once, from its first object; a later object that
  // declares it otherwise would be served under the first one's description.
  if (const InterfaceDescription* known = StateOf(service).DescriptionOf(*core_)) {
    if (!(*known == describeInterface(*core_))) {
      return bus::Error::Failed("interface " + core_->interfaceName +
                                " is declared otherwise by an object exported before");
    }
  }
  auto object = NewServerObject(service, path_, {core_.get()});
  if (!object) return object.error();
  (*object)->servedInterface(core_->interfaceName)->owner = core_;
  // Opened before the export, because a call may arrive as soon as the object is registered and
  // would be refused by a closed gate. A failed export closes it again.
  core_->gate.Open();
  if (auto done = (*object)->Export(); !done) {
    core_->gate.Close();
    return done;
  }
  // A non-null service_ is what marks the object as exported, and it keeps the service alive until
  // Unexport.
  service_ = service.shared_from_this();
  return {};
}

// Taking service_ out under the lock lets just one of several concurrent callers do the
// withdrawal; the others get the error at once, even if the first is still waiting for handlers.
bus::Result<void> ExportedObject::Unexport() {
  std::shared_ptr<Service> service;
  {
    // Not held while waiting: the handlers that are waited for may Emit meanwhile.
    std::lock_guard lock(mu_);
    service = std::exchange(service_, nullptr);
  }
  if (!service) return bus::Error::Failed("object is not exported");
  // The service stops serving the object first, then Close waits for handlers already inside. The
  // gate is closed even when StopExport fails, and that failure is what the caller gets.
  auto done = service->StopExport(core_.get());
  core_->gate.Close();
  return done;
}

bool ExportedObject::IsExported() const {
  return exportedOn() != nullptr;
}

std::shared_ptr<Service> ExportedObject::exportedOn() const {
  std::lock_guard lock(mu_);
  return service_;
}

// Works on its own reference to the service with mu_ released. Once a withdrawal has begun
// service_ is null, so a handler that emits then gets the error and does not block.
bus::Result<void> ExportedObject::EmitPropertyChanged(const std::string& name, const Value& value) {
  auto service = exportedOn();
  if (!service) return bus::Error::Failed("object is not exported");
  return service->EmitPropertyChanged(*core_, name, value);
}

namespace {
// Objects are exported before the name is requested, so a client that sees the name finds them in
// place. The first failure ends the call; objects exported up to then stay exported until they are
// withdrawn or destroyed. On success it blocks in Wait.
bus::Result<void> serve(bus::Result<std::shared_ptr<Service>> service, const std::string& name,
                        const std::vector<ExportedObject*>& objects) {
  if (!service) return service.error();
  for (ExportedObject* object : objects) {
    if (bus::Result<void> done = (*service)->Export(*object); !done) return done;
  }
  if (bus::Result<void> done = (*service)->RequestName(name); !done) return done;
  (*service)->Wait();
  return {};
}
}  // namespace

bus::Result<void> ServeOnSystemBus(const std::string& name, std::vector<ExportedObject*> objects) {
  return serve(Service::ConnectSystem(), name, objects);
}

bus::Result<void> ServeOnSessionBus(const std::string& name, std::vector<ExportedObject*> objects) {
  return serve(Service::ConnectSession(), name, objects);
}

}  // namespace hardenix::dbusutil
