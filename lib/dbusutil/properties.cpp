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

namespace dbusutil {
namespace {

constexpr char kErrorInterfaceNotFound[] =
    "org.freedesktop.DBus.Properties.Error.InterfaceNotFound";
constexpr char kErrorPropertyNotFound[] = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";

bus::Error failed(const std::string& message) {
  return bus::Error::WithMessage(bus::kErrorFailed, message);
}

// A later type of an interface name must hold each property the way the first one did.
void checkSameHolding(const PropertyDecl& decl, const PropertyDescription& first,
                      const TypeInfo& type) {
  bool same = decl.holding == first.holding &&
              (first.holding != PropertyHolding::Value || decl.type == first.valueType);
  if (!same) {
    Fatal("property " + type.TypeName() + "." + decl.name + " of type " + decl.typeName +
          " differs from its declaration of signature " + first.signature);
  }
}

std::shared_ptr<BoundProperty> bindProperty(const PropertyDecl& decl,
                                            const PropertyDescription& first, Implementer& core) {
  auto prop = std::make_shared<BoundProperty>();
  prop->core = &core;
  prop->decl = &decl;
  prop->valueType = first.valueType;
  prop->valueObject = valueObjectOf(decl, core);
  prop->valueMu = decl.lock ? decl.lock(core) : nullptr;
  return prop;
}

// Hands a value object the function through which it announces its own changes. The function
// holds the property weakly: a value object that outlives the object table announces nothing.
void connectValueObject(const std::shared_ptr<BoundProperty>& prop, const PropertyDescription& decl,
                        Implementer& core, Service& service, const std::string& path) {
  std::weak_ptr<BoundProperty> weak = prop;
  prop->valueObject->SetNotifyChangedFunc([weak, &decl, &core, &service, path](const Value& value) {
    if (auto p = weak.lock()) notifyChanged(core, service, path, *p, decl, value);
  });
}

template <class Lock>
Lock lockIfAny(std::shared_mutex* mu) {
  return mu ? Lock(*mu) : Lock();
}

std::string pointerText(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Runs `change` on the property `name` of `record`.
template <class F>
bus::MaybeErr withProperty(ServedInterface& record, const std::string& name, F change) {
  auto it = record.props.find(name);
  if (it == record.props.end()) return bus::Err::Msg("property not found");
  change(*it->second);
  return std::nullopt;
}

// One "<label>: <text>" line.
std::string line(const std::string& label, const std::string& text) {
  return label + ": " + text + "\n";
}

}  // namespace

bus::Result<uint32_t> PropertyAccess::GetPID() const {
  return service->GetConnPID(Sender);
}
bus::Result<uint32_t> PropertyAccess::GetUID() const {
  return service->GetConnUID(Sender);
}

// --- Declarations -------------------------------------------------------------------------

Property* valueObjectOf(const PropertyDecl& decl, Implementer& record) {
  if (decl.holding == PropertyHolding::Value) return nullptr;
  Property* object = decl.valueObject(record);
  if (object == nullptr) Fatal("property " + decl.name + " holds no value object");
  return object;
}

PropertyDescription describeProperty(const PropertyDecl& decl, Implementer& record) {
  Property* object = valueObjectOf(decl, record);
  const ValueType* type = object ? &object->GetType() : decl.type;
  std::string signature = type->Signature();
  bool hasStruct = signature.find('(') != std::string::npos;
  return {decl.name, type, decl.holding, signature, hasStruct, decl.emit, decl.access};
}

PropertyDescriptions describeProperties(const TypeInfo& type, Implementer& record) {
  PropertyDescriptions props;
  for (const PropertyDecl& decl : type.Properties()) {
    props[decl.name] = describeProperty(decl, record);
  }
  return props;
}

BoundProperties bindProperties(ServedInterface&, const InterfaceDescription& description,
                               Implementer& core, Service& service, const std::string& path) {
  const TypeInfo& type = core.Describe();
  BoundProperties props;
  for (const PropertyDecl& decl : type.Properties()) {
    auto first = description.props.find(decl.name);
    if (first == description.props.end()) continue;
    checkSameHolding(decl, first->second, type);
    auto prop = bindProperty(decl, first->second, core);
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
  if (auto cb = getReadCallback()) {
    if (bus::Error err = cb(r)) return {Value(), std::move(err)};
  }
  auto lock = lockIfAny<std::shared_lock<std::shared_mutex>>(valueMu);
  if (valueObject) return valueObject->GetValue();
  return {decl->get(*core), bus::Error{}};
}

std::tuple<bus::Variant, bus::Error> BoundProperty::GetValueVariant(const PropertyRead& r,
                                                                    const std::string& signature) {
  auto [value, err] = getValue(r);
  if (err) return {bus::Variant(), std::move(err)};
  // A value object may answer with another type than it declared; the answer must still
  // carry the declared signature, so such a value is converted or refused.
  if (value.empty() || value.type().Signature() != signature) {
    auto converted = ConvertValue(value, *valueType);
    if (!converted) return {bus::Variant(), failed("value does not match signature " + signature)};
    value = std::move(*converted);
  }
  return {value.ToVariant(), bus::Error{}};
}

Property::SetResult BoundProperty::SetValue(PropertyWrite& w) {
  if (auto cb = getWriteCallback()) {
    if (bus::Error err = cb(w)) return {false, std::move(err)};
  }
  auto lock = lockIfAny<std::unique_lock<std::shared_mutex>>(valueMu);
  if (valueObject) return valueObject->SetValue(w.Value);
  auto value = ConvertValue(w.Value, *valueType);
  if (!value) return {false, failed("type not convertible")};
  if (*value == decl->get(*core)) return {false, bus::Error{}};
  decl->set(*core, *value);
  return {true, bus::Error{}};
}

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
  auto list = changedCbs ? std::make_shared<std::vector<PropertyChangedCallback>>(*changedCbs)
                         : std::make_shared<std::vector<PropertyChangedCallback>>();
  list->push_back(std::move(cb));
  changedCbs = std::move(list);
}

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

bus::MaybeErr setReadCallback(ServedInterface& record, const std::string& name,
                              PropertyReadCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.setReadCallback(std::move(cb)); });
}

bus::MaybeErr setWriteCallback(ServedInterface& record, const std::string& name,
                               PropertyWriteCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.setWriteCallback(std::move(cb)); });
}

bus::MaybeErr connectChanged(ServedInterface& record, const std::string& name,
                             PropertyChangedCallback cb) {
  return withProperty(record, name, [&](BoundProperty& p) { p.connectChanged(std::move(cb)); });
}

PropertyRead newPropertyRead(const std::string& path, const std::string& interfaceName,
                             const std::string& name, const bus::Sender& sender, Service& service) {
  PropertyRead r;
  r.Path = path;
  r.Interface = interfaceName;
  r.Name = name;
  r.Sender = sender.name;
  r.service = &service;
  return r;
}

PropertyWrite newPropertyWrite(const std::string& path, const std::string& interfaceName,
                               const std::string& name, const bus::Sender& sender, Service& service,
                               Value value) {
  PropertyWrite w;
  static_cast<PropertyAccess&>(w) = newPropertyRead(path, interfaceName, name, sender, service);
  w.Value = std::move(value);
  return w;
}

// --- The program's operations -------------------------------------------------------------

bus::MaybeErr ServerObject::SetReadCallback(Implementer& core, const std::string& name,
                                            PropertyReadCallback cb) {
  auto record = servedInterface(core.GetInterfaceName());
  return record ? setReadCallback(*record, name, std::move(cb)) : bus::Err::Msg("not exported");
}

bus::MaybeErr ServerObject::SetWriteCallback(Implementer& core, const std::string& name,
                                             PropertyWriteCallback cb) {
  auto record = servedInterface(core.GetInterfaceName());
  return record ? setWriteCallback(*record, name, std::move(cb)) : bus::Err::Msg("not exported");
}

bus::MaybeErr ServerObject::ConnectChanged(Implementer& core, const std::string& name,
                                           PropertyChangedCallback cb) {
  auto record = servedInterface(core.GetInterfaceName());
  return record ? connectChanged(*record, name, std::move(cb)) : bus::Err::Msg("not exported");
}

bus::Result<std::string> Service::DumpProperties(Implementer& core) {
  auto object = state->ObjectOf(core);
  auto record = object ? object->servedInterface(core.GetInterfaceName()) : nullptr;
  if (!record) return bus::Err::Msg("not exported");
  const PropertyDescriptions& decls = descriptionOf(*record, *this).props;
  std::string text;
  for (const auto& [name, prop] : record->props) {  // a std::map: names in byte order
    const PropertyDescription& decl = decls.at(name);
    text += line("property name", name) + line("valueMu", pointerText(prop->valueMu)) +
            line("signature", decl.signature) + line("access", String(decl.access)) +
            line("emit", String(decl.emit)) + "\n";
  }
  return text;
}

// --- org.freedesktop.DBus.Properties ------------------------------------------------------

std::tuple<std::shared_ptr<ServedInterface>, BoundProperty*, bus::Error> ServerObject::findProperty(
    const std::string& interfaceName, const std::string& name) const {
  auto record = servedInterface(interfaceName);
  if (!record) return {nullptr, nullptr, bus::Error{kErrorInterfaceNotFound, {}}};
  auto it = record->props.find(name);
  if (it == record->props.end()) return {nullptr, nullptr, bus::Error{kErrorPropertyNotFound, {}}};
  return {record, it->second.get(), bus::Error{}};
}

std::tuple<bus::Variant, bus::Error> ServerObject::propertiesGet(const bus::Sender& sender,
                                                                 const std::string& interfaceName,
                                                                 const std::string& propertyName) {
  service.DelayAutoQuit();
  auto [record, prop, err] = findProperty(interfaceName, propertyName);
  if (err) return {bus::Variant(), std::move(err)};
  const PropertyDescription& decl = descriptionOf(*record, service).props.at(propertyName);
  if (!readable(decl.access)) return {bus::Variant(), failed("property can not be read")};
  PropertyRead r = newPropertyRead(path, interfaceName, propertyName, sender, service);
  return prop->GetValueVariant(r, decl.signature);
}

std::tuple<std::map<std::string, bus::Variant>, bus::Error> ServerObject::propertiesGetAll(
    const bus::Sender& sender, const std::string& interfaceName) {
  service.DelayAutoQuit();
  std::map<std::string, bus::Variant> values;
  auto record = servedInterface(interfaceName);
  if (!record) return {values, bus::Error{kErrorInterfaceNotFound, {}}};
  const PropertyDescriptions& decls = descriptionOf(*record, service).props;
  for (const auto& [name, prop] : record->props) {
    const PropertyDescription& decl = decls.at(name);
    if (!readable(decl.access)) continue;
    PropertyRead r = newPropertyRead(path, interfaceName, name, sender, service);
    auto [value, err] = prop->GetValueVariant(r, decl.signature);
    if (!err) values.emplace(name, std::move(value));
  }
  return {values, bus::Error{}};
}

ServerObject::Settable ServerObject::findSettable(const std::string& interfaceName,
                                                  const std::string& name) const {
  auto [record, prop, err] = findProperty(interfaceName, name);
  if (err) return {.error = std::move(err)};
  const PropertyDescription& decl = descriptionOf(*record, service).props.at(name);
  if (!writable(decl.access)) return {.error = failed("property can not be written")};
  return {std::move(record), prop, &decl, bus::Error{}};
}

bus::Error ServerObject::propertiesSetScreen(const std::string& interfaceName,
                                             const std::string& propertyName) {
  service.DelayAutoQuit();
  return findSettable(interfaceName, propertyName).error;
}

bus::Error ServerObject::propertiesSet(const bus::Sender& sender, const std::string& interfaceName,
                                       const std::string& propertyName, const bus::Variant& value) {
  service.DelayAutoQuit();
  auto [record, prop, settable, err] = findSettable(interfaceName, propertyName);
  if (err) return err;
  const PropertyDescription& decl = *settable;
  if (value.signature() != decl.signature) return bus::Error{kErrorPropertyInvalidArg, {}};
  auto decoded = valueFromBus(value, *decl.valueType);
  if (!decoded) return failed(decoded.error().Text());
  PropertyWrite w = newPropertyWrite(path, interfaceName, propertyName, sender, service,
                                     std::move(decoded.value()));
  auto [changed, setErr] = prop->SetValue(w);
  if (setErr) return setErr;
  if (changed) notifyChanged(*record->core, service, path, *prop, decl, w.Value);
  return bus::Error{};
}

}  // namespace dbusutil
