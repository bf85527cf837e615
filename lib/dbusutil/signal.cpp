// SPDX-License-Identifier: LGPL-2.1-or-later
// Emitting the signals that an exported type declares, with the values checked against the
// declaration first.
#include <string>

#include "dbusutil/service_state.h"

namespace hardenix::dbusutil {
namespace {

// Sends a signal of an exported object only when its interface's description declares it and the
// values fit. Emit finds the object and the description through the service's state, findSignal
// picks the declaration by name, and checkValues compares the values with it in order. The first
// step that fails returns its error before anything goes to the bus.
const IntrospectSignal* findSignal(const InterfaceDescription& description,
                                   const std::string& name) {
  for (const auto& signal : description.introspectInterface.signals) {
    if (signal.name == name) return &signal;
  }
  return nullptr;
}

bus::Result<void> checkValues(const IntrospectSignal& signal,
                              const std::vector<bus::Variant>& values) {
  if (values.size() != signal.args.size())
    return bus::Error::Failed("signal args length not equal");
  for (size_t i = 0; i < values.size(); ++i) {
    // With declared types s and u, values of types s and i fail with "signal arg[1] type not
    // match", since positions count from zero.
    if (values[i].signature() != signal.args[i].type) {
      return bus::Error::Failed("signal arg[" + std::to_string(i) + "] type not match");
    }
  }
  return {};
}

}  // namespace

bus::Result<void> Service::Emit(Implementer& implementer, const std::string& name,
                                std::vector<bus::Variant> values) {
  auto object = state->ObjectOf(implementer);
  if (!object) return bus::Error::Failed("v is not exported");
  const InterfaceDescription* description = state->DescriptionOf(implementer);
  const IntrospectSignal* signal = description ? findSignal(*description, name) : nullptr;
  if (name.empty() || !signal) return bus::Error::Failed("not found signal");
  if (auto checked = checkValues(*signal, values); !checked) return checked;
  // The member is named "<interface>.<signal>" and split again at its last dot.
  std::string member = implementer.GetInterfaceName() + "." + name;
  // For interface a.b.C and signal Changed the last dot is at index 5, which gives back a.b.C and
  // Changed.
  size_t dot = member.rfind('.');
  return conn->Emit(object->Path(), member.substr(0, dot), member.substr(dot + 1),
                    std::move(values));
}

}  // namespace hardenix::dbusutil
