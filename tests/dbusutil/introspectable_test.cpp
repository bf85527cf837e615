// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/introspectable.h"

#include <gtest/gtest.h>

namespace hardenix::dbusutil {
namespace {

// Compared byte for byte, including the newline, tab and space inside the declaration. No line
// break follows the closing bracket, so the root element starts directly after it.
constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

TEST(IntrospectXml, EmptyNodeAndChildren) {
  // Empty elements are written with separate opening and closing tags, not in the self-closing
  // form.
  EXPECT_EQ(introspectXml({}, {}), std::string(kDoctype) + "<node></node>");
  EXPECT_EQ(introspectXml({}, {"a", "b"}),
            std::string(kDoctype) + R"(<node><node name="a"></node><node name="b"></node></node>)");
}

TEST(IntrospectXml, ElementOrderAndOptionalAttributes) {
  // The braces fill the name, then methods, signals and properties, and the document keeps that
  // order. Each argument is name, type, direction.
  IntrospectInterface iface{
      "x.Y",
      {{"M", {{"a", "s", "in"}, {"", "i", "out"}}}, {"Empty", {}}},
      {{"S", {{"flag", "b", ""}}}},
      {{"P", "as", "readwrite"}},
  };
  // Empty strings mean the attribute is left out: the second argument of M has no name, and the
  // signal's argument has no direction. The type is written in both cases.
  EXPECT_EQ(introspectXml({iface}, {}),
            std::string(kDoctype) +
                R"(<node><interface name="x.Y">)"
                R"(<method name="M"><arg name="a" type="s" direction="in"></arg>)"
                R"(<arg type="i" direction="out"></arg></method>)"
                R"(<method name="Empty"></method>)"
                R"(<signal name="S"><arg name="flag" type="b"></arg></signal>)"
                R"(<property name="P" type="as" access="readwrite"></property>)"
                R"(</interface></node>)");
}

TEST(IntrospectXml, AttributeEscaping) {
  EXPECT_EQ(escapeXmlAttribute(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // An XML parser turns literal tabs and line breaks inside an attribute into spaces, so they must
  // be written as character references to survive reading.
  EXPECT_EQ(escapeXmlAttribute("t\tn\nr\r"), "t&#x9;n&#xA;r&#xD;");
  EXPECT_EQ(escapeXmlAttribute("plain.Name_1"), "plain.Name_1");
  // Child names go through the same escaping as other attributes.
  EXPECT_EQ(introspectXml({}, {"<&>"}),
            std::string(kDoctype) + R"(<node><node name="&lt;&amp;&gt;"></node></node>)");
}

TEST(StandardInterfaces, IntrospectablePropertiesPeer) {
  // The local name does not get in the way of std::string below, because lookup before "::"
  // ignores variables.
  const auto& std = standardInterfaces();
  ASSERT_EQ(std.size(), 3u);
  // The arguments of PropertiesChanged are printed with direction "out", so direction on a signal
  // depends on what its entry holds; an empty one is omitted.
  EXPECT_EQ(introspectXml(std, {}),
            std::string(kDoctype) +
                R"(<node><interface name="org.freedesktop.DBus.Introspectable">)"
                R"(<method name="Introspect"><arg name="out" type="s" direction="out"></arg>)"
                R"(</method></interface>)"
                R"(<interface name="org.freedesktop.DBus.Properties">)"
                R"(<method name="Get"><arg name="interface" type="s" direction="in"></arg>)"
                R"(<arg name="property" type="s" direction="in"></arg>)"
                R"(<arg name="value" type="v" direction="out"></arg></method>)"
                R"(<method name="GetAll"><arg name="interface" type="s" direction="in"></arg>)"
                R"(<arg name="props" type="a{sv}" direction="out"></arg></method>)"
                R"(<method name="Set"><arg name="interface" type="s" direction="in"></arg>)"
                R"(<arg name="property" type="s" direction="in"></arg>)"
                R"(<arg name="value" type="v" direction="in"></arg></method>)"
                R"(<signal name="PropertiesChanged">)"
                R"(<arg name="interface" type="s" direction="out"></arg>)"
                R"(<arg name="changed_properties" type="a{sv}" direction="out"></arg>)"
                R"(<arg name="invalidates_properties" type="as" direction="out"></arg>)"
                R"(</signal></interface>)"
                R"(<interface name="org.freedesktop.DBus.Peer"><method name="Ping"></method>)"
                R"(<method name="GetMachineId">)"
                R"(<arg name="machine_uuid" type="s" direction="out"></arg></method>)"
                R"(</interface></node>)");
}

}  // namespace
}  // namespace hardenix::dbusutil
