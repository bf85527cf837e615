// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/object.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "dbusutil/introspectable.h"
#include "dbusutil/service_state.h"

namespace hardenix::dbusutil {

// Puts one object path on the bus and takes it off again, keeping the service-wide maps objMap and
// implObjMap in step. Export turns each record into a handler table: a DynamicImplementer supplies
// its own methods, while other implementers get those of their type description bound to them. The
// handlers of the two standard interfaces hold a shared pointer to the ServerObject, so a
// shared_ptr must already own it when Export runs. Export and StopExport raise objMapVersion,
// which introspectDocument compares with the version of its cached text to decide whether to build
// it again.
bus::MethodTable ServerObject::methodTable(ServedInterface& record) {
  if (auto* ext = dynamic_cast<DynamicImplementer*>(record.core)) {
    return MethodTableOf(ext->GetExportedMethods());
  }
  return record.core->Describe().BindMethods(*record.core);
}

bus::MethodTable ServerObject::introspectableTable() {
  auto self = shared_from_this();
  // It answers from memory and takes the service's lock, which nobody holds while waiting for
  // the bus: it runs on the I/O thread.
  bus::Method introspect = bus::Method::Of([self] { return self->introspectableIntrospect(); });
  introspect.runsOn = bus::RunsOn::kIoThread;
  return {{"Introspect", std::move(introspect)}};
}

// Set first looks the property up from its leading arguments, on the I/O thread, so that a
// Set of a property that does not exist never decodes the value it carries, however large.
bus::MethodTable ServerObject::propertiesTable() {
  auto self = shared_from_this();
  bus::Method set = bus::Method::Of(
      [self](bus::Sender sender, std::string iface, std::string name, bus::Variant value) {
        return self->propertiesSet(sender, iface, name, value);
      });
  set.Screen([self](std::string iface, std::string name) {
    return self->propertiesSetScreen(iface, name);
  });
  return {
      {"Get", bus::Method::Of([self](bus::Sender sender, std::string iface, std::string name) {
         return self->propertiesGet(sender, iface, name);
       })},
      {"GetAll", bus::Method::Of([self](bus::Sender sender, std::string iface) {
         return self->propertiesGetAll(sender, iface);
       })},
      {"Set", std::move(set)},
  };
}

bus::Result<void> ServerObject::Export() {
  ServiceState& state = StateOf(service);
  // Held exclusively to the end, so that the "is exported" checks and the map entries that depend
  // on them form one step for other users of the lock.
  std::unique_lock lock(state.mu);
  if (state.objMap.count(path)) return bus::Error::Failed("server object is exported");
  for (const auto& record : implementers) {
    const void* identity = getImplementerPointer(*record->core);
    // Entries are added as the loop runs, so an implementer listed twice in this object is refused
    // on its second turn.
    if (state.implObjMap.count(identity)) return bus::Error::Failed("implementer is exported");
    auto exported =
        service.Conn().Export(path, record->core->GetInterfaceName(), methodTable(*record));
    if (!exported) return exported;
    state.implObjMap[identity] = shared_from_this();
  }
  if (auto exported = service.Conn().Export(path, kInterfaceIntrospectable, introspectableTable());
      !exported) {
    return exported;
  }
  if (auto exported = service.Conn().Export(path, kInterfaceProperties, propertiesTable());
      !exported)
    return exported;
  state.objMap[path] = shared_from_this();
  // Outdates the cached introspection documents of all objects, since this path may be a new child
  // of any path above it.
  ++state.objMapVersion;
  return {};
}

bus::Result<void> ServerObject::StopExport() {
  ServiceState& state = StateOf(service);
  std::unique_lock lock(state.mu);
  if (!state.objMap.count(path)) return bus::Error::Failed("server object is not exported");
  for (const char* iface : {kInterfaceProperties, kInterfaceIntrospectable}) {
    if (auto unexported = service.Conn().Unexport(path, iface); !unexported) return unexported;
  }
  for (const auto& record : implementers) {
    if (auto unexported = service.Conn().Unexport(path, record->core->GetInterfaceName());
        !unexported)
      return unexported;
    // From here on the implementer no longer counts as exported, and another server object may
    // take it.
    state.implObjMap.erase(getImplementerPointer(*record->core));
  }
  state.objMap.erase(path);
  ++state.objMapVersion;
  return {};
}

std::shared_ptr<ServedInterface> ServerObject::servedInterface(
    const std::string& interfaceName) const {
  for (const auto& record : implementers) {
    if (record->core->GetInterfaceName() == interfaceName) return record;
  }
  return nullptr;
}

bus::Result<std::string> ServerObject::introspectableIntrospect() {
  service.DelayAutoQuit();
  return introspectDocument();
}

std::string ServerObject::introspectDocument() {
  uint64_t version;
  {
    const ServiceState& state = StateOf(service);
    std::shared_lock lock(state.mu);
    // The lock is dropped again before the build, because getChildren takes the same shared_mutex
    // and a thread must not lock that twice.
    version = state.objMapVersion;
  }
  std::lock_guard lock(introspectMu);
  // A document built after a later change is still current; it is only built again.
  if (!introspectDoc || introspectDocVersion != version) {
    introspectDoc = introspectXml(getInterfaces(), getChildren());
    introspectDocVersion = version;
  }
  return *introspectDoc;
}

std::vector<IntrospectInterface> ServerObject::getInterfaces() const {
  std::vector<IntrospectInterface> interfaces;
  for (const auto& record : implementers) {
    // An implementer without a description is left out of the document.
    if (const InterfaceDescription* s = StateOf(service).DescriptionOf(*record->core)) {
      interfaces.push_back(s->introspectInterface);
    }
  }
  const auto& standard = standardInterfaces();
  interfaces.insert(interfaces.end(), standard.begin(), standard.end());
  return interfaces;
}

std::vector<std::string> ServerObject::getChildren() const {
  // The trailing slash keeps siblings apart: for "/a" the prefix is "/a/", which "/a/b" matches
  // and "/ab" does not. The root already ends in one.
  const std::string prefix = path == "/" ? path : path + "/";
  std::vector<std::string> children;
  const ServiceState& state = StateOf(service);
  std::shared_lock lock(state.mu);
  for (const auto& [other, object] : state.objMap) {
    if (other == path || other.compare(0, prefix.size(), prefix) != 0) continue;
    // With prefix "/a/" (size 3), "/a/bc/d" has its next slash at 5, so 5 - 3 = 2 characters give
    // "bc". Without a further slash, find returns npos and the huge count is cut at the end of the
    // string.
    std::string child = other.substr(prefix.size(), other.find('/', prefix.size()) - prefix.size());
    // "/a/b/c" and "/a/b/d" both yield "b", which is listed once.
    if (!child.empty() && std::ranges::find(children, child) == children.end())
      children.push_back(child);
  }
  return children;
}

}  // namespace hardenix::dbusutil
