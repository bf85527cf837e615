// SPDX-License-Identifier: LGPL-2.1-or-later
// Properties of exported objects: the static and object tables, value access under the value
// locks, callbacks, and the Get, GetAll and Set handlers.
#include "dbusutil/properties.h"

#include <cinttypes>
#include <cstdio>

#include "dbusutil/dbusutil.h"
#include "dbusutil/interface_description.h"
#include "dbusutil/prop_changes.h"
#include "dbusutil/service_state.h"
#include "hardenix/bus/connection.h"

namespace hardenix::dbusutil {
namespace {

// This and the next name are sent as named errors, so that a client can tell an unknown interface
// from an unknown property.
constexpr char kErrorInterfaceNotFound[] =
    "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
constexpr char kErrorPropertyNotFound[] = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";

bus::Error failed(const std::string& message) {
  return bus::Error::Failed(message);
}

// A later type of an interface name must hold each property the way the first one did.
void checkSameHolding(const PropertyDecl& decl, const PropertyDescription& first,
                      const TypeInfo& type) {
  // A plain value must also have the very same ValueType, because bindProperty gives the property
  // the first declaration's type and SetValue converts to it before storing. Properties with a
  // value object are compared by holding alone; GetValueVariant checks the signature of what they
  // return on each read.
  bool same = decl.holding == first.holding &&
              (first.holding != PropertyHolding::Value || decl.type == first.valueType);
  if (!same) {
    Fatal("property " + type.TypeName() + "." + decl.name + " of type " + decl.typeName +
          " differs from its declaration of signature " + first.signature);
  }
}

// The value type comes from the interface's first declaration, while the value object and the lock
// come from this object's own declaration. The implementer and the declaration are kept as plain
// addresses, so both must outlive the result.
std::shared_ptr<BoundProperty> bindProperty(const PropertyDecl& decl,
                                            const PropertyDescription& first, Implementer& core) {
  auto prop = std::make_shared<BoundProperty>();
  prop->core = &core;
  prop->decl = &decl;
  prop->valueType = first.valueType;
  prop->valueObject = valueObjectOf(decl, core);
  // Stays null when no lock is declared, and then lockIfAny takes none.
  prop->valueMu = decl.lock ? decl.lock(core) : nullptr;
  return prop;
}

// Hands a value object the function through which it announces its own changes. The function
// holds the property weakly: a value object that outlives the object table announces nothing.
void connectValueObject(const std::shared_ptr<BoundProperty>& prop, const PropertyDescription& decl,
                        Implementer& core, Service& service, const std::string& path) {
  // The description, the implementer and the service are captured by reference, so they must stay
  // valid as long as the property can still be locked here; the path is copied. A strong pointer
  // in the function would keep the property alive for as long as the value object keeps the
  // function.
  std::weak_ptr<BoundProperty> weak = prop;
  prop->valueObject->SetNotifyChangedFunc([weak, &decl, &core, &service, path](const Value& value) {
    if (auto p = weak.lock()) notifyChanged(core, service, path, *p, decl, value);
  });
}

// With no mutex this returns a lock object that owns nothing, so callers hold one variable in both
// cases and its destructor has nothing to release.
template <class Lock>
Lock lockIfAny(std::shared_mutex* mu) {
  return mu ? Lock(*mu) : Lock();
}

// A null pointer gives "0x0", which is how DumpProperties shows a property without a lock. On a
// 64-bit platform the longest text is 2 + 16 characters plus the terminator, 19 bytes, well within
// the buffer.
std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Runs `change` on the property `name` of `record`.
template <class F>
bus::Result<void> withProperty(ServedInterface& record, const std::string& name, F change) {
  // The change runs only once the name is found. An unknown name returns the error and leaves the
  // record as it was.
  auto it = record.props.find(name);
  if (it == record.props.end()) return bus::Error::Failed("property not found");
  change(*it->second);
  return {};
}

// One "<label>: <text>" line.
std::string line(const std::string& label, const std::string& text) {
  return label + ": " + text + "\n";
}

}  // namespace

// Asks the service about the sender at each call, so the result can be an error. Needs the service
// pointer, which newPropertyRead fills in.
bus::Result<uint32_t> PropertyAccess::GetPID() const {
  return service->GetConnPID(sender);
}
bus::Result<uint32_t> PropertyAccess::GetUID() const {
  return service->GetConnUID(sender);
}

// --- Declarations -------------------------------------------------------------------------

Property* valueObjectOf(const PropertyDecl& decl, Implementer& record) {
  if (decl.holding == PropertyHolding::Value) return nullptr;
  // The declaration looks the object up inside this particular implementer, so two objects of one
  // type give two different value objects.
  Property* object = decl.valueObject(record);
  if (object == nullptr) Fatal("property " + decl.name + " holds no value object");
  return object;
}

PropertyDescription describeProperty(const PropertyDecl& decl, Implementer& record) {
  Property* object = valueObjectOf(decl, record);
  // A value object reports its own type, so the description of such a property depends on the
  // first registered object and not on the declaration alone.
  const ValueType* type = object ? &object->GetType() : decl.type;
  std::string signature = type->Signature();
  // Every struct in a D-Bus signature opens with a parenthesis, so nested ones are found too:
  // "a{s(iu)}" gives true, "as" gives false.
  bool hasStruct = signature.find('(') != std::string::npos;
  return {decl.name, type, decl.holding, signature, hasStruct, decl.emit, decl.access};
}

PropertyDescriptions describeProperties(const TypeInfo& type, Implementer& record) {
  PropertyDescriptions props;
  for (const PropertyDecl& decl : type.Properties()) {
    // The table is keyed by name, so if a type declares a name twice the later declaration
    // replaces the earlier one.
    props[decl.name] = describeProperty(decl, record);
  }
  return props;
}

// Builds one object's table against the interface's shared description. The names bound here are
// always a subset of the described ones, which lets the handlers look a bound name up with at()
// without testing for absence.
BoundProperties bindProperties(ServedInterface&, const InterfaceDescription& description,
                               Implementer& core, Service& service, const std::string& path) {
  const TypeInfo& type = core.Describe();
  BoundProperties props;
  for (const PropertyDecl& decl : type.Properties()) {
    auto first = description.props.find(decl.name);
    // A property that the first registered type did not declare has no description to serve it by,
    // so it is left out and requests for it end as property not found.
    if (first == description.props.end()) continue;
    checkSameHolding(decl, first->second, type);
    auto prop = bindProperty(decl, first->second, core);
    // Only value objects can announce changes by themselves; for plain values propertiesSet
    // announces after a store.
    if (prop->valueObject) connectValueObject(prop, first->second, core, service, path);
    props[decl.name] = std::move(prop);
  }
  return props;
}

bus::Result<Value> valueFromBus(const bus::Variant& v, const ValueType& t) {
  return t.FromBus(v);
}

// --- Values and callbacks of one property ---------------------------------------------------

Property::GetResult BoundProperty::getValue(const PropertyRead& r) {
  // The read callback runs before the value lock is taken, so it may update the value it guards,
  // and its error ends the read without touching the value.
  if (auto cb = getReadCallback()) {
    if (bus::Result<void> allowed = cb(r); !allowed) return std::move(allowed).error();
  }
  // Shared, so that several readers may run together while SetValue is kept out. It is held until
  // the value has been returned, so the getter must not take the same mutex itself.
  auto lock = lockIfAny<std::shared_lock<std::shared_mutex>>(valueMu);
  if (valueObject) return valueObject->GetValue();
  return decl->get(*core);
}

bus::Result<bus::Variant> BoundProperty::GetValueVariant(const PropertyRead& r,
                                                         const std::string& signature) {
  // The lock is already released when getValue returns, so conversion and encoding below work on
  // the returned value without blocking writers.
  bus::Result<Value> read = getValue(r);
  if (!read) return std::move(read).error();
  Value& value = *read;
  // A value object may answer with another type than it declared; the answer must still
  // carry the declared signature, so such a value is converted or refused.
  if (value.empty() || value.type().Signature() != signature) {
    // An empty value never converts, so a value object that returns nothing ends in this error
    // too.
    auto converted = ConvertValue(value, *valueType);
    if (!converted) return failed("value does not match signature " + signature);
    value = std::move(*converted);
  }
  return value.ToVariant();
}

// Returns true when the value changed, false when it already was equal, or the error that stopped
// the write. The caller uses the flag to decide whether to announce.
Property::SetResult BoundProperty::SetValue(PropertyWrite& w) {
  if (auto cb = getWriteCallback()) {
    if (bus::Result<void> allowed = cb(w); !allowed) return std::move(allowed).error();
  }
  // Exclusive from the comparison to the store, so no other writer using this lock can slip in
  // between. The mutex is not recursive: the accessors and value objects called below must not
  // lock it again.
  auto lock = lockIfAny<std::unique_lock<std::shared_mutex>>(valueMu);
  // A value object gets the value as it came, unconverted, and decides for itself whether it
  // changed.
  if (valueObject) return valueObject->SetValue(w.value);
  auto value = ConvertValue(w.value, *valueType);
  if (!value) return failed("type not convertible");
  // With 5 stored, writing 5 returns false and calls no setter, while writing 6 stores it and
  // returns true. The conversion has to come first, so that both sides of the comparison have the
  // declared type.
  if (*value == decl->get(*core)) return false;
  decl->set(*core, *value);
  return true;
}

// Replaces the earlier callback; unlike change callbacks, there is one per property. A read that
// already took its copy still runs the old one.
void BoundProperty::setReadCallback(PropertyReadCallback cb) {
  std::lock_guard lock(cbMu);
  readCb = std::move(cb);
}

void BoundProperty::setWriteCallback(PropertyWriteCallback cb) {
  std::lock_guard lock(cbMu);
  writeCb = std::move(cb);
}

void BoundProperty::connectChanged(PropertyChangedCallback cb) {
  std::lock_guard lock(cbMu);
  // Copies the list, appends to the copy and swaps the pointer. A notifier holding a list of two
  // goes on with those two, while the next one sees three.
  auto list = changedCbs ? std::make_shared<std::vector<PropertyChangedCallback>>(*changedCbs)
                         : std::make_shared<std::vector<PropertyChangedCallback>>();
  list->push_back(std::move(cb));
  changedCbs = std::move(list);
}

// Returns a copy so that cbMu is free again before the callback is called; a callback may then
// replace itself without deadlock.
PropertyReadCallback BoundProperty::getReadCallback() {
  std::lock_guard lock(cbMu);
  return readCb;
}

PropertyWriteCallback BoundProperty::getWriteCallback() {
  std::lock_guard lock(cbMu);
  return writeCb;
}

// --- The implementer's part ---------------------------------------------------------------

const InterfaceDescription& descriptionOf(const ServedInterface& record, const Service& service) {
  // Every record's interface was described when the record was made.
  return *StateOf(service).DescriptionOf(*record.core);
}

std::string getInterfaceName(const ServedInterface& record) {
  return record.core->GetInterfaceName();
}

// The three functions from here on change callbacks only, never the value, and fail when the
// record has no bound property of that name.
bus::Result<void> setReadCallback(ServedInterface& record, const std::string& name,
                                  PropertyReadCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.setReadCallback(std::move(cb)); });
}

bus::Result<void> setWriteCallback(ServedInterface& record, const std::string& name,
                                   PropertyWriteCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.setWriteCallback(std::move(cb)); });
}

bus::Result<void> connectChanged(ServedInterface& record, const std::string& name,
                                 PropertyChangedCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.connectChanged(std::move(cb)); });
}

// Describes one request to the callbacks and value objects. The service is kept by address, so the
// result must not outlive it.
PropertyRead newPropertyRead(const std::string& path, const std::string& interfaceName,
                             const std::string& name, const bus::Sender& sender, Service& service) {
  PropertyRead r;
  r.path = path;
  r.interface = interfaceName;
  r.name = name;
  r.sender = sender.name;
  r.service = &service;
  return r;
}

PropertyWrite newPropertyWrite(const std::string& path, const std::string& interfaceName,
                               const std::string& name, const bus::Sender& sender, Service& service,
                               Value value) {
  PropertyWrite w;
  // Reads and writes share the same access fields, so they are filled in one place and only the
  // value is added here.
  static_cast<PropertyAccess&>(w) = newPropertyRead(path, interfaceName, name, sender, service);
  w.value = std::move(value);
  return w;
}

// --- The program's operations -------------------------------------------------------------

bus::Result<void> ServerObject::SetReadCallback(Implementer& core, const std::string& name,
                                                PropertyReadCallback cb) {
  // The record is found by interface name within this server object, so the interface must be
  // exported here before a callback can be attached.
  auto record = servedInterface(core.GetInterfaceName());
  return record ? setReadCallback(*record, name, std::move(cb))
                : bus::Error::Failed("not exported");
}

bus::Result<void> ServerObject::SetWriteCallback(Implementer& core, const std::string& name,
                                                 PropertyWriteCallback cb) {
  auto record = servedInterface(core.GetInterfaceName());
  return record ? setWriteCallback(*record, name, std::move(cb))
                : bus::Error::Failed("not exported");
}

bus::Result<void> ServerObject::ConnectChanged(Implementer& core, const std::string& name,
                                               PropertyChangedCallback cb) {
  auto record = servedInterface(core.GetInterfaceName());
  return record ? connectChanged(*record, name, std::move(cb)) : bus::Error::Failed("not exported");
}

bus::Result<std::string> Service::DumpProperties(Implementer& core) {
  auto object = state->ObjectOf(core);
  // Both an implementer without an object and an object not serving the interface lead to the same
  // "not exported" error.
  auto record = object ? object->servedInterface(core.GetInterfaceName()) : nullptr;
  if (!record) return bus::Error::Failed("not exported");
  const PropertyDescriptions& decls = descriptionOf(*record, *this).props;
  std::string text;
  for (const auto& [name, prop] : record->props) {  // a std::map: names in byte order
    // Signature, access and emit kind are shared by the interface, while the lock address belongs
    // to this object. No value is read, so neither value locks nor callbacks are involved.
    const PropertyDescription& decl = decls.at(name);
    text += line("property name", name) + line("valueMu", pointerText(prop->valueMu)) +
            line("signature", decl.signature) + line("access", String(decl.access)) +
            line("emit", String(decl.emit)) + "\n";
  }
  return text;
}

// --- org.freedesktop.DBus.Properties ------------------------------------------------------

bus::Result<ServerObject::Found> ServerObject::findProperty(const std::string& interfaceName,
                                                            const std::string& name) const {
  auto record = servedInterface(interfaceName);
  if (!record) return bus::Error::Named(kErrorInterfaceNotFound);
  auto it = record->props.find(name);
  if (it == record->props.end()) return bus::Error::Named(kErrorPropertyNotFound);
  // The property is a plain pointer into the record's table, so the record travels with it and
  // callers keep both for the whole request.
  return Found{record, it->second.get()};
}

bus::Result<bus::Variant> ServerObject::propertiesGet(const bus::Sender& sender,
                                                      const std::string& interfaceName,
                                                      const std::string& propertyName) {
  // Comes before any check, so refused requests also put off the automatic exit.
  service.DelayAutoQuit();
  bus::Result<Found> found = findProperty(interfaceName, propertyName);
  if (!found) return std::move(found).error();
  auto& [record, prop] = *found;
  const PropertyDescription& decl = descriptionOf(*record, service).props.at(propertyName);
  // Access is tested before the read callback can run, so the program is not asked about a
  // property that is write-only.
  if (!readable(decl.access)) return failed("property can not be read");
  PropertyRead r = newPropertyRead(path, interfaceName, propertyName, sender, service);
  return prop->GetValueVariant(r, decl.signature);
}

bus::Result<std::map<std::string, bus::Variant>> ServerObject::propertiesGetAll(
    const bus::Sender& sender, const std::string& interfaceName) {
  service.DelayAutoQuit();
  std::map<std::string, bus::Variant> values;
  auto record = servedInterface(interfaceName);
  if (!record) return bus::Error::Named(kErrorInterfaceNotFound);
  const PropertyDescriptions& decls = descriptionOf(*record, service).props;
  for (const auto& [name, prop] : record->props) {
    const PropertyDescription& decl = decls.at(name);
    // Write-only properties are left out silently, where propertiesGet would return an error.
    if (!readable(decl.access)) continue;
    PropertyRead r = newPropertyRead(path, interfaceName, name, sender, service);
    bus::Result<bus::Variant> value = prop->GetValueVariant(r, decl.signature);
    // A property whose callback refuses or whose value does not fit is skipped, so one failure
    // does not cost the client the others. With three readable properties and one refusal, the
    // reply holds two.
    if (value) values.emplace(name, *std::move(value));
  }
  return values;
}

// Holds the checks shared by propertiesSetScreen and propertiesSet, so both refuse in the same
// order: interface, property, then write access.
bus::Result<ServerObject::Settable> ServerObject::findSettable(const std::string& interfaceName,
                                                               const std::string& name) const {
  bus::Result<Found> found = findProperty(interfaceName, name);
  if (!found) return std::move(found).error();
  const PropertyDescription& decl = descriptionOf(*found->record, service).props.at(name);
  if (!writable(decl.access)) return failed("property can not be written");
  return Settable{std::move(found->record), found->prop, &decl};
}

bus::Result<void> ServerObject::propertiesSetScreen(const std::string& interfaceName,
                                                    const std::string& propertyName) {
  service.DelayAutoQuit();
  // Runs the checks that need no value and drops what they found. Neither the write callback nor
  // the stored value is reached, so a pass does not mean the write will succeed.
  return findSettable(interfaceName, propertyName).transform([](const Settable&) {});
}

bus::Result<void> ServerObject::propertiesSet(const bus::Sender& sender,
                                              const std::string& interfaceName,
                                              const std::string& propertyName,
                                              const bus::Variant& value) {
  service.DelayAutoQuit();
  bus::Result<Settable> settable = findSettable(interfaceName, propertyName);
  if (!settable) return std::move(settable).error();
  auto& [record, prop, declared] = *settable;
  const PropertyDescription& decl = *declared;
  // Signatures must be equal, with no numeric widening: an "i" sent to a "u" property is refused
  // before decoding and before the write callback sees it.
  if (value.signature() != decl.signature) return bus::Error::Named(kErrorPropertyInvalidArg);
  // An equal signature does not settle it, as decoding can still fail; its text then goes back to
  // the client.
  auto decoded = valueFromBus(value, *decl.valueType);
  if (!decoded) return failed(decoded.error().text());
  PropertyWrite w = newPropertyWrite(path, interfaceName, propertyName, sender, service,
                                     std::move(decoded.value()));
  bus::Result<bool> changed = prop->SetValue(w);
  if (!changed) return std::move(changed).error();
  // SetValue has released the value lock by now, so change callbacks can read the property again.
  // An unchanged value succeeds without an announcement.
  if (*changed) notifyChanged(*record->core, service, path, *prop, decl, w.value);
  return {};
}

}  // namespace hardenix::dbusutil
