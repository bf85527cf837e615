// SPDX-License-Identifier: LGPL-2.1-or-later
// Announcing property changes: change callbacks and the PropertiesChanged signal.
//
// Three roads lead here:
//  - automatic: a Set from the bus that changed a value, or a value object reporting a change
//    of its own, calls the change callbacks and sends the signal at once by the emit kind;
//  - Service::EmitPropertyChanged: program code announces one property; the value must match
//    the declaration. While a delay is open (Service::DelayEmitPropertyChanged) these
//    announcements are held back and merged, and the flush function sends them as one signal;
//  - Service::EmitPropertiesChanged: one signal with exactly the values and names given.
// The signal's body is (interface s, changed a{sv}, invalidated as).
#pragma once

#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "dbusutil/object.h"
#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/prop_decl.h"
#include "hardenix/dbusutil/prop_value.h"

namespace hardenix::dbusutil {

struct BoundProperty;

// One held-back announcement: the latest value given for the name.
struct PendingChange {
  std::string name;
  Value value;
};

// The pending announcements of one served interface.
struct PropChanges {
  std::mutex mu;  // guards delayMode and items; held while an explicit signal is sent
  // Held for the whole time a delay is open. The flush may run on another thread than the one
  // that opened the delay, which a mutex does not allow; a semaphore with one permit does.
  std::binary_semaphore modeMu{1};
  bool delayMode = false;
  std::vector<PendingChange> items;  // in the order each name was first announced
};

// Sends PropertiesChanged for one change of `name` by its emit kind; nothing for kind false.
bus::Result<void> emitPropertiesChanged(bus::Connection& conn, const std::string& path,
                                        const std::string& interfaceName, const std::string& name,
                                        const Value& value, Emit emit);

// The automatic road for a property of `core`: change callbacks, then the signal (its error
// is dropped). Ignores any open delay.
void notifyChanged(const Implementer& core, Service& service, const std::string& path,
                   BoundProperty& prop, const PropertyDescription& decl, const Value& value);

PropertyChanged newPropertyChanged(const std::string& path, const std::string& interfaceName,
                                   const std::string& name, Value value);

// Checks against the static table: the name is declared / the value has the declared type.
bus::Result<void> checkProperty(const InterfaceDescription& description, const std::string& name);
bus::Result<void> checkPropertyValue(const InterfaceDescription& description,
                                     const std::string& name, const Value& value);

// The explicit road for one record: send now, or hold back while a delay is open.
void delayEmitPropChanged(ServedInterface& record);
bus::Result<void> emitPropChanged(ServedInterface& record, Service& service,
                                  const std::string& path, const std::string& name,
                                  const Value& value);
bus::Result<void> stopDelayEmitPropChanged(ServedInterface& record, Service& service,
                                           const std::string& path);

}  // namespace hardenix::dbusutil
