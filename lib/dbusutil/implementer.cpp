// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/implementer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "dbusutil/object.h"

namespace hardenix::dbusutil {

// If a name is listed twice, the later entry replaces the earlier one.
bus::MethodTable MethodTableOf(const ExportedMethods& methods) {
  bus::MethodTable table;
  for (const auto& m : methods) table[m.name] = m.fn;
  return table;
}

bus::MethodTable TypeInfo::BindMethods(Implementer& object) const {
  bus::MethodTable table;
  for (const auto& [name, decl] : methods_) table[name] = decl.bind(object);
  return table;
}

// Turns "a::b::C" into "a.b.C". When demangling fails, the raw type name is used instead.
std::string TypeInfo::QualifiedName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free, not delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 ? demangled.get() : type.name();
  for (size_t pos = 0; (pos = name.find("::", pos)) != std::string::npos;) {
    name.replace(pos, 2, ".");
    ++pos;
  }
  return name;
}

}  // namespace hardenix::dbusutil
