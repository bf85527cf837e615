// SPDX-License-Identifier: LGPL-2.1-or-later
// Properties of exported objects: the org.freedesktop.DBus.Properties interface.
//
// An exported type declares its properties in its TypeInfo (prop_decl.h). For each interface
// name the framework keeps one table of PropertyDescription (type, holding, signature, access,
// emit kind), built from the first object registered under that name, and for each exported
// object one table of BoundProperty: where the value lives, the lock that guards it, and the
// read, write and change callbacks that the program attached.
//
// Locks: each property's declared lock is taken shared while reading and exclusively while
// comparing and storing. No framework lock is held while a callback runs, so callbacks may use
// every operation here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "dbusutil/object.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/variant.h"
#include "hardenix/dbusutil/prop_decl.h"
#include "hardenix/dbusutil/prop_value.h"

namespace hardenix::dbusutil {

inline constexpr char kErrorPropertyInvalidArg[] =
    "org.freedesktop.DBus.Properties.Error.InvalidArg";

inline bool readable(Access a) {
  return (static_cast<unsigned>(a) & static_cast<unsigned>(Access::kRead)) != 0;
}
inline bool writable(Access a) {
  return (static_cast<unsigned>(a) & static_cast<unsigned>(Access::kWrite)) != 0;
}

// One property of one exported object.
struct BoundProperty {
  Implementer* core = nullptr;         // the object the property belongs to
  const PropertyDecl* decl = nullptr;  // its declaration, in the type's TypeInfo
  const ValueType* valueType = nullptr;
  Property* valueObject = nullptr;       // kinds pointer and embedded
  std::shared_mutex* valueMu = nullptr;  // the declared lock, if any
  std::mutex cbMu;                       // guards the three callback fields
  PropertyWriteCallback writeCb;
  PropertyReadCallback readCb;
  // Replaced, never changed in place, so that a list taken by a notifier stays intact.
  std::shared_ptr<const std::vector<PropertyChangedCallback>> changedCbs;

  Property::GetResult getValue(const PropertyRead& r);
  // The value as a Variant of the declared signature.
  bus::Result<bus::Variant> GetValueVariant(const PropertyRead& r, const std::string& signature);
  Property::SetResult SetValue(PropertyWrite& w);

  void setReadCallback(PropertyReadCallback cb);
  void setWriteCallback(PropertyWriteCallback cb);
  void connectChanged(PropertyChangedCallback cb);
  PropertyReadCallback getReadCallback();
  PropertyWriteCallback getWriteCallback();
  // Calls the change callbacks in registration order (the announcement's first half).
  void notifyChanged(const PropertyChanged& change);
};

// The static property table of a type, from `record`, its first object registered under its
// interface name. Invalid declarations and unmapped types stop the process.
PropertyDescriptions describeProperties(const TypeInfo& type, Implementer& record);
PropertyDescription describeProperty(const PropertyDecl& decl, Implementer& record);
// The value object of a property of `record`, or null for a plain value. A pointer that holds
// none is a fault of the declaring type and stops the process.
Property* valueObjectOf(const PropertyDecl& decl, Implementer& record);
// Decodes a bus value into a new value of type `t`.
bus::Result<Value> valueFromBus(const bus::Variant& v, const ValueType& t);

// The implementer's part in property requests and callbacks.
const InterfaceDescription& descriptionOf(const ServedInterface& record, const Service& service);
std::string getInterfaceName(const ServedInterface& record);
bus::Result<void> setReadCallback(ServedInterface& record, const std::string& name,
                                  PropertyReadCallback cb);
bus::Result<void> setWriteCallback(ServedInterface& record, const std::string& name,
                                   PropertyWriteCallback cb);
bus::Result<void> connectChanged(ServedInterface& record, const std::string& name,
                                 PropertyChangedCallback cb);

PropertyRead newPropertyRead(const std::string& path, const std::string& interfaceName,
                             const std::string& name, const bus::Sender& sender, Service& service);
PropertyWrite newPropertyWrite(const std::string& path, const std::string& interfaceName,
                               const std::string& name, const bus::Sender& sender, Service& service,
                               Value value);

}  // namespace hardenix::dbusutil
