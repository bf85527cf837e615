// The description of an exported interface, built once per interface name from the metadata
// of the first type exported under that name (see implementor.h), and the reader of the
// description strings in which that metadata names method arguments.
//
// Description strings are entries `key:"value"` separated by spaces, e.g.
//   in:"labeltype" out:"labels"
// lookupDescription reads them; splitArg turns a value into the list of names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dbusutil/implementor.h"
#include "lib/dbusutil/prop_decl.h"

namespace dbusutil {

// The structure of the D-Bus introspection format (no annotations: none are described).
struct IntrospectArg {
  std::string name;       // may be empty: the attribute is then left out
  std::string type;       // D-Bus signature
  std::string direction;  // "in", "out" or empty (signal arguments)
};
struct IntrospectMethod {
  std::string name;
  std::vector<IntrospectArg> args;
};
struct IntrospectSignal {
  std::string name;
  std::vector<IntrospectArg> args;
};
struct IntrospectProperty {
  std::string name;
  std::string type;
  std::string access;  // "read", "write" or "readwrite"
};
struct IntrospectInterface {
  std::string name;
  std::vector<IntrospectMethod> methods;
  std::vector<IntrospectSignal> signals;
  std::vector<IntrospectProperty> properties;
};

// The property declarations of an interface (prop_decl.h), by name.
using FieldPropStaticMap = std::map<std::string, fieldPropStatic>;

// Everything shared by the implementers of one interface name.
struct implementerStatic {
  FieldPropStaticMap props;
  IntrospectInterface introspectInterface;
};

// The parsed description string of one method.
struct methodDetail {
  std::vector<std::string> In;
  std::vector<std::string> Out;
};
using methodDetailMap = std::map<std::string, methodDetail>;

// The value of the first entry with `key`, unquoted; nullopt when the key does not occur, an
// entry before it breaks the form, or its value has an invalid escape.
std::optional<std::string> lookupDescription(std::string_view text, std::string_view key);
// Splits at commas, trims white space from each piece, drops empty pieces.
std::vector<std::string> splitArg(const std::string& value);

// The method descriptions of a type: method name -> argument names.
methodDetailMap getMethodDetailMap(const TypeInfo& type);
// The bus methods of a type, in ascending byte order of their names. A missing argument name
// is a fault of the declaring type and stops the process.
std::vector<IntrospectMethod> getMethodsOld(const TypeInfo& type, const methodDetailMap& details);
// The bus methods that an ImplementerExt lists, in its order; faults as above.
std::vector<IntrospectMethod> getMethods(const TypeInfo& type, const ExportedMethods& methods);
// The declared signals, in declaration order.
std::vector<IntrospectSignal> getSignals(const TypeInfo& type);
// Property entries for the description; an access other than 1, 2, 3 stops the process.
std::vector<IntrospectProperty> getPropsIntrospection(const FieldPropStaticMap& props);

// Hook of the properties module (properties.cpp): the property declarations of an implementing
// type, read from `implementer`, the first object registered under its interface name.
FieldPropStaticMap getFieldPropStaticMap(const TypeInfo& type, Implementer& implementer);

// Builds the description of `implementer`'s interface (called once per interface name).
implementerStatic newImplementerStatic(Implementer& implementer);

}  // namespace dbusutil
