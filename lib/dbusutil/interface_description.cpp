// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/interface_description.h"

#include <cstdio>

#include "dbusutil/dbusutil.h"

namespace hardenix::dbusutil {
namespace {

// For kind "in" and index 1 of method Zeta in type dbtest.MissingIn this gives "failed to get
// dbtest.MissingIn.Zeta in[1] argument name".
std::string describeArgName(const char* kind, const TypeInfo& type, const std::string& method,
                            size_t index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s[%zu]", kind, index);
  return "failed to get " + type.TypeName() + "." + method + " " + buf + " argument name";
}

// Names the arguments of one bus method: in-arguments first, then out-arguments.
IntrospectMethod describeMethod(const TypeInfo& type, const std::string& name,
                                const std::vector<std::string>& inSignatures,
                                const std::vector<std::string>& outSignatures,
                                const std::vector<std::string>& inNames,
                                const std::vector<std::string>& outNames) {
  IntrospectMethod method{name, {}};
  // The signatures drive the loop: surplus names are never read, and a list that is too short
  // fails at its first missing index.
  for (size_t j = 0; j < inSignatures.size(); ++j) {
    // Has to come before inNames[j] is read, and relies on Fatal not returning; otherwise the next
    // line would read past the end.
    if (j >= inNames.size()) Fatal(describeArgName("in", type, name, j));
    method.args.push_back({inNames[j], inSignatures[j], "in"});
  }
  // Counts from zero again, so out[0] is the first result however many in-arguments there are.
  for (size_t k = 0; k < outSignatures.size(); ++k) {
    if (k >= outNames.size()) Fatal(describeArgName("out", type, name, k));
    method.args.push_back({outNames[k], outSignatures[k], "out"});
  }
  return method;
}

}  // namespace

std::vector<IntrospectMethod> getDeclaredMethods(const TypeInfo& type) {
  std::vector<IntrospectMethod> methods;
  // Nothing is sorted here; the order of the result is the order in which type.Methods() iterates.
  for (const auto& [name, decl] : type.Methods()) {
    methods.push_back(describeMethod(type, name, decl.inSignatures, decl.outSignatures,
                                     decl.inNames, decl.outNames));
  }
  return methods;
}

std::vector<IntrospectMethod> listedMethods(const TypeInfo& type, const ExportedMethods& list) {
  std::vector<IntrospectMethod> methods;
  for (const auto& m : list) {
    // Skipped before naming, so a helper that is not a bus method may lack argument names without
    // stopping the process.
    if (!m.fn.busMethod) continue;
    methods.push_back(
        describeMethod(type, m.name, m.fn.inSignatures, m.fn.outSignatures, m.inArgs, m.outArgs));
  }
  return methods;
}

std::vector<IntrospectSignal> getSignals(const TypeInfo& type) {
  std::vector<IntrospectSignal> signals;
  for (const auto& decl : type.Signals()) {
    IntrospectSignal signal{decl.name, {}};
    // The empty direction makes writeArgs in introspectable.cpp leave the attribute out.
    for (const auto& arg : decl.args) signal.args.push_back({arg.name, arg.signature, ""});
    signals.push_back(std::move(signal));
  }
  return signals;
}

std::vector<IntrospectProperty> getPropsIntrospection(const PropertyDescriptions& props) {
  // Indexed directly by the access number, so slot 0 is only a filler: 1 gives "read" and 3 gives
  // "readwrite".
  static const char* const accessNames[] = {nullptr, "read", "write", "readwrite"};
  std::vector<IntrospectProperty> list;
  for (const auto& [name, prop] : props) {
    // As an unsigned number a negative value would become large, so the upper bound catches it as
    // well.
    auto access = static_cast<unsigned>(prop.access);
    if (access < 1 || access > 3) Fatal("invalid access");
    list.push_back({name, prop.signature, accessNames[access]});
  }
  return list;
}

InterfaceDescription describeInterface(Implementer& implementer) {
  const TypeInfo& type = implementer.Describe();
  InterfaceDescription result;
  // Must be filled before getPropsIntrospection reads it below.
  result.props = describeProperties(type, implementer);
  IntrospectInterface& iface = result.introspectInterface;
  iface.name = implementer.GetInterfaceName();
  // The cast gives null for a type that does not list its own methods; the declared ones are used
  // then.
  if (auto* ext = dynamic_cast<DynamicImplementer*>(&implementer)) {
    iface.methods = listedMethods(type, ext->GetExportedMethods());
  } else {
    iface.methods = getDeclaredMethods(type);
  }
  iface.signals = getSignals(type);
  iface.properties = getPropsIntrospection(result.props);
  return result;
}

}  // namespace hardenix::dbusutil
