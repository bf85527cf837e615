// SPDX-License-Identifier: LGPL-2.1-or-later
// The D-Bus introspection document: the standard interface descriptions that every exported
// object adds to its own, and the compact XML serialisation of a node.
//
// The document starts with the standard document type declaration (its system identifier on a
// second line after a newline, a tab and a space), followed directly by one unnamed <node>
// holding the interfaces, then one <node name="..."> per child. Elements are written without
// white space between them and never in the short empty-element form.
#pragma once

#include <string>
#include <vector>

#include "dbusutil/interface_description.h"

namespace hardenix::dbusutil {

inline constexpr char kInterfaceIntrospectable[] = "org.freedesktop.DBus.Introspectable";
inline constexpr char kInterfaceProperties[] = "org.freedesktop.DBus.Properties";
inline constexpr char kInterfacePeer[] = "org.freedesktop.DBus.Peer";

// Introspectable, Properties and Peer, in that order.
const std::vector<IntrospectInterface>& standardInterfaces();

// The whole document for a node with these interfaces and children.
std::string introspectXml(const std::vector<IntrospectInterface>& interfaces,
                          const std::vector<std::string>& children);

// `value` escaped for a double-quoted XML attribute.
std::string escapeXmlAttribute(const std::string& value);

}  // namespace hardenix::dbusutil
