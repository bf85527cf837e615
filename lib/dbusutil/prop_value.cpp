// SPDX-License-Identifier: LGPL-2.1-or-later
// Dynamically typed property values: type names, decoding errors and conversions.
#include "hardenix/dbusutil/prop_value.h"

#include "hardenix/dbusutil/implementer.h"

namespace hardenix::dbusutil {

std::string TypeName(const std::type_info& t) {
  return TypeInfo::QualifiedName(t);
}

namespace detail {
std::string DecodeErrorText(const bus::Variant& v, const std::string& typeName) {
  return "cannot decode a value of signature \"" + v.signature() + "\" into " + typeName;
}
}  // namespace detail

// Instantiates the implementation class and its accessor once for each type in the library's list,
// so a type added to that list gets its code here without another edit.
#define HARDENIX_DBUSUTIL_INSTANTIATE_VALUE_TYPE(Type) \
  template class detail::ValueTypeImpl<Type>;          \
  template const ValueType& ValueTypeOf<Type>();
HARDENIX_DBUSUTIL_LIBRARY_VALUE_TYPES(HARDENIX_DBUSUTIL_INSTANTIATE_VALUE_TYPE)
#undef HARDENIX_DBUSUTIL_INSTANTIATE_VALUE_TYPE

std::optional<Value> ConvertValue(const Value& v, const ValueType& t) {
  // An empty value has no type to convert from, so it is refused before any type is compared.
  if (v.empty()) return std::nullopt;
  // An exact match is returned as a copy; only other types reach ConvertFrom.
  if (v.HasType(t)) return v;
  return t.ConvertFrom(v);
}

}  // namespace hardenix::dbusutil
