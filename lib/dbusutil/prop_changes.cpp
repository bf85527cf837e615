// SPDX-License-Identifier: LGPL-2.1-or-later
// Announcing property changes: change callbacks, PropertiesChanged, and the delay that holds
// explicit announcements back and merges them into one signal.
#include "dbusutil/prop_changes.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "dbusutil/dbusutil.h"
#include "dbusutil/introspectable.h"
#include "dbusutil/properties.h"
#include "dbusutil/service_state.h"

namespace hardenix::dbusutil {
namespace {

// Turns property changes into callback calls and D-Bus signals; sendPropertiesChanged builds each
// signal. The free function notifyChanged runs the callbacks and emits at once. The Service
// methods look up the exported record with findExported and check names and types, then either go
// through emitPropChanged, which sends or queues, or send directly. Queued changes sit in the
// record's PropChanges, where modeMu admits one open delay at a time and mu guards the flag and
// the list. The function returned by DelayEmitPropertyChanged has to be called to send the queue
// and let the next delay open.
constexpr char kPropertiesChanged[] = "PropertiesChanged";

// Sends PropertiesChanged (s a{sv} as); the changed table keeps the order of `changed`.
bus::Result<void> sendPropertiesChanged(bus::Connection& conn, const std::string& path,
                                        const std::string& interfaceName,
                                        const std::vector<PendingChange>& changed,
                                        const std::vector<std::string>& invalidated) {
  // Keys and values alternate in one flat list: two changes give four entries, name, value, name,
  // value. Each value is boxed because the dictionary's value type is "v".
  std::vector<bus::Variant> entries;
  for (const auto& item : changed) {
    entries.push_back(bus::Variant::String(item.name));
    entries.push_back(bus::Variant::Boxed(item.value.ToVariant()));
  }
  return conn.Emit(path, kInterfaceProperties, kPropertiesChanged,
                   {bus::Variant::String(interfaceName),
                    bus::Variant::Dict("s", "v", std::move(entries)), bus::ToVariant(invalidated)});
}

// The record of `core` in the server object that exports it, and that object's path.
struct ExportedRecord {
  std::shared_ptr<ServedInterface> record;
  std::string path;
};

// Empty when no server object exports `core`, or when that object has no record under its
// interface name. The shared pointer in the result keeps the record alive for as long as the
// caller holds it.
std::optional<ExportedRecord> findExported(Service& service, Implementer& core) {
  auto object = StateOf(service).ObjectOf(core);
  auto record = object ? object->servedInterface(core.GetInterfaceName()) : nullptr;
  if (!record) return {};
  return ExportedRecord{std::move(record), object->Path()};
}

}  // namespace

bus::Result<void> emitPropertiesChanged(bus::Connection& conn, const std::string& path,
                                        const std::string& interfaceName, const std::string& name,
                                        const Value& value, Emit emit) {
  switch (emit) {
    case Emit::kNever:
      return {};
    case Emit::kValue:
      return sendPropertiesChanged(conn, path, interfaceName, {{name, value}}, {});
    case Emit::kInvalidates:
      return sendPropertiesChanged(conn, path, interfaceName, {}, {name});
  }
  // Reached only by an Emit value outside the three kinds, as each case returns.
  Fatal("invalid value for Emit");
}

PropertyChanged newPropertyChanged(const std::string& path, const std::string& interfaceName,
                                   const std::string& name, Value value) {
  PropertyChanged change;
  change.path = path;
  change.interface = interfaceName;
  change.name = name;
  change.value = std::move(value);
  return change;
}

void BoundProperty::notifyChanged(const PropertyChanged& change) {
  std::shared_ptr<const std::vector<PropertyChangedCallback>> callbacks;
  {
    std::lock_guard lock(cbMu);
    // Only the pointer is copied under the lock. The callbacks then run without cbMu, so one of
    // them may take that lock itself, and this round keeps to the list as it stood here.
    callbacks = changedCbs;
  }
  if (!callbacks) return;
  for (const auto& cb : *callbacks) cb(change);
}

void notifyChanged(const Implementer& core, Service& service, const std::string& path,
                   BoundProperty& prop, const PropertyDescription& decl, const Value& value) {
  std::string interfaceName = core.GetInterfaceName();
  prop.notifyChanged(newPropertyChanged(path, interfaceName, decl.name, value));
  (void)emitPropertiesChanged(service.Conn(), path, interfaceName, decl.name, value, decl.emit);
}

bus::Result<void> checkProperty(const InterfaceDescription& description, const std::string& name) {
  if (!description.props.count(name)) return bus::Error::Failed("property not found");
  return {};
}

bus::Result<void> checkPropertyValue(const InterfaceDescription& description,
                                     const std::string& name, const Value& value) {
  auto decl = description.props.find(name);
  if (decl == description.props.end()) return bus::Error::Failed("property not found");
  // An empty value is not asked for its type; it counts as having an empty signature and so fails
  // against a property declared as, say, "i".
  std::string signature = value.empty() ? std::string() : value.type().Signature();
  if (signature != decl->second.signature)
    return bus::Error::Failed("property signature not equal");
  return {};
}

void delayEmitPropChanged(ServedInterface& record) {
  PropChanges& changes = *record.propChanges;
  // Blocks while another delay is open on this record, so a thread that opens a second one before
  // flushing the first waits for good. It must come before taking mu: the flush needs mu to
  // finish, and waiting here with mu held would deadlock.
  changes.modeMu.acquire();
  std::lock_guard lock(changes.mu);
  changes.delayMode = true;
}

bus::Result<void> emitPropChanged(ServedInterface& record, Service& service,
                                  const std::string& path, const std::string& name,
                                  const Value& value) {
  PropChanges& changes = *record.propChanges;
  // Held through the send as well, so a delay cannot open between the test of delayMode and the
  // signal.
  std::lock_guard lock(changes.mu);
  if (changes.delayMode) {
    auto& items = changes.items;
    auto it = std::find_if(items.begin(), items.end(), [&](auto& i) { return i.name == name; });
    if (it != items.end()) {
      // A repeated name keeps its place and takes the newest value: Volume 3, Title "a", Volume 5
      // leaves Volume 5, Title "a".
      it->value = value;
    } else {
      items.push_back({name, value});
    }
    return {};
  }
  // at() throws for an undeclared name, so callers check the name first, as EmitPropertyChanged
  // does.
  Emit emit = descriptionOf(record, service).props.at(name).emit;
  return emitPropertiesChanged(service.Conn(), path, getInterfaceName(record), name, value, emit);
}

bus::Result<void> stopDelayEmitPropChanged(ServedInterface& record, Service& service,
                                           const std::string& path) {
  PropChanges& changes = *record.propChanges;
  bus::Result<void> sent;
  {
    std::lock_guard lock(changes.mu);
    const PropertyDescriptions& decls = descriptionOf(record, service).props;
    std::vector<PendingChange> changed;
    std::vector<std::string> invalidated;
    for (auto& item : changes.items) {
      Emit emit = decls.at(item.name).emit;
      // The moved-from item is not read by the next line, since one emit kind cannot equal both. A
      // change of kind kNever goes into neither list and is dropped here.
      if (emit == Emit::kValue) changed.push_back(std::move(item));
      if (emit == Emit::kInvalidates) invalidated.push_back(item.name);
    }
    // When nothing is left to announce, no signal goes out and `sent` keeps its initial success.
    if (!changed.empty() || !invalidated.empty()) {
      sent = sendPropertiesChanged(service.Conn(), path, getInterfaceName(record), changed,
                                   invalidated);
    }
    // Runs whether or not the send succeeded: a failed signal is reported to the caller, but its
    // changes are not kept for another try.
    changes.items.clear();
    changes.delayMode = false;
  }
  // Comes after delayMode is switched off. If the next opener were let in before that, this flush
  // could turn off the delay it had just opened.
  changes.modeMu.release();
  return sent;
}

// Sends or queues the signal only; the property's change callbacks are not run on this path.
bus::Result<void> Service::EmitPropertyChanged(Implementer& core, const std::string& name,
                                               const Value& value) {
  auto exported = findExported(*this, core);
  if (!exported) return bus::Error::Failed("v is not exported");
  if (auto checked = checkPropertyValue(descriptionOf(*exported->record, *this), name, value);
      !checked)
    return checked;
  return emitPropChanged(*exported->record, *this, exported->path, name, value);
}

std::function<bus::Result<void>()> Service::DelayEmitPropertyChanged(Implementer& core) {
  auto exported = findExported(*this, core);
  // The caller gets an empty std::function and must test it before calling, since calling an empty
  // one throws std::bad_function_call.
  if (!exported) return {};
  delayEmitPropChanged(*exported->record);
  // The delay lock must be released exactly once: a second call only reports the mistake.
  auto flushed = std::make_shared<std::atomic<bool>>(false);
  // Copies of the returned function share `flushed`, so one flush counts for all of them. The
  // function owns the record but only points to the Service, which must outlive it.
  return [this, exported = std::move(*exported), flushed]() -> bus::Result<void> {
    if (flushed->exchange(true)) return bus::Error::Failed("property changes already flushed");
    return stopDelayEmitPropChanged(*exported.record, *this, exported.path);
  };
}

bus::Result<void> Service::EmitPropertiesChanged(Implementer& core,
                                                 const std::map<std::string, Value>& propValMap,
                                                 const std::vector<std::string>& invalidateProps) {
  auto exported = findExported(*this, core);
  if (!exported) return bus::Error::Failed("v is not exported");
  const InterfaceDescription& description = descriptionOf(*exported->record, *this);
  std::vector<PendingChange> changed;
  // All names and values are checked before anything is sent, so one bad entry means no signal at
  // all. The map makes the changed entries go out in name order.
  for (const auto& [name, value] : propValMap) {
    if (auto checked = checkPropertyValue(description, name, value); !checked) return checked;
    changed.push_back({name, value});
  }
  for (const auto& name : invalidateProps) {
    if (propValMap.count(name)) {
      return bus::Error::Failed("property appears in both propValMap and invalidateProps");
    }
    if (auto checked = checkProperty(description, name); !checked) return checked;
  }
  // Neither the declared emit kinds nor an open delay is consulted, so this signal can overtake
  // changes still queued for the same interface.
  return sendPropertiesChanged(*conn, exported->path, core.GetInterfaceName(), changed,
                               invalidateProps);
}

}  // namespace hardenix::dbusutil
