// SPDX-License-Identifier: LGPL-2.1-or-later
// The description of an exported interface, built once per interface name from the metadata
// of the first type exported under that name (see implementer.h).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hardenix/dbusutil/implementer.h"
#include "hardenix/dbusutil/prop_decl.h"

namespace hardenix::dbusutil {

// The structure of the D-Bus introspection format (no annotations: none are described).
struct IntrospectArg {
  std::string name;       // may be empty: the attribute is then left out
  std::string type;       // D-Bus signature
  std::string direction;  // "in", "out" or empty (signal arguments)
  bool operator==(const IntrospectArg&) const = default;
};
struct IntrospectMethod {
  std::string name;
  std::vector<IntrospectArg> args;
  bool operator==(const IntrospectMethod&) const = default;
};
struct IntrospectSignal {
  std::string name;
  std::vector<IntrospectArg> args;
  bool operator==(const IntrospectSignal&) const = default;
};
struct IntrospectProperty {
  std::string name;
  std::string type;
  std::string access;  // "read", "write" or "readwrite"
  bool operator==(const IntrospectProperty&) const = default;
};
struct IntrospectInterface {
  std::string name;
  std::vector<IntrospectMethod> methods;
  std::vector<IntrospectSignal> signals;
  std::vector<IntrospectProperty> properties;
  bool operator==(const IntrospectInterface&) const = default;
};

// The declaration of one property, shared by every object of one interface name.
struct PropertyDescription {
  std::string name;
  const ValueType* valueType = nullptr;
  PropertyHolding holding = PropertyHolding::Value;
  std::string signature;   // of valueType
  bool hasStruct = false;  // the signature contains a structure
  Emit emit = Emit::kValue;
  Access access = Access::kRead;
  bool operator==(const PropertyDescription&) const = default;
};

// The property declarations of an interface (prop_decl.h), by name.
using PropertyDescriptions = std::map<std::string, PropertyDescription>;

// Everything shared by the implementers of one interface name: the property declarations and
// the introspection description.
struct InterfaceDescription {
  PropertyDescriptions props;
  IntrospectInterface introspectInterface;
  bool operator==(const InterfaceDescription&) const = default;
};

// The bus methods of a type, in ascending byte order of their names.
std::vector<IntrospectMethod> getDeclaredMethods(const TypeInfo& type);
// The bus methods that an DynamicImplementer lists, in its order. A missing argument name is a
// fault of the listing type and stops the process.
std::vector<IntrospectMethod> listedMethods(const TypeInfo& type, const ExportedMethods& methods);
// The declared signals, in declaration order.
std::vector<IntrospectSignal> getSignals(const TypeInfo& type);
// Property entries for the description; an access other than 1, 2, 3 stops the process.
std::vector<IntrospectProperty> getPropsIntrospection(const PropertyDescriptions& props);

// Hook of the properties module (properties.cpp): the property declarations of an implementing
// type, read from `implementer`, the first object registered under its interface name.
PropertyDescriptions describeProperties(const TypeInfo& type, Implementer& implementer);

// Builds the description of `implementer`'s interface (called once per interface name).
InterfaceDescription describeInterface(Implementer& implementer);

}  // namespace hardenix::dbusutil
