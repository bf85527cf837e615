// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/introspectable.h"

namespace hardenix::dbusutil {
namespace {

constexpr char kDoctype[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// Writes one element at a time: attributes follow the start tag, and every element ends with
// its own closing tag.
class XmlWriter {
 public:
  // Leaves the start tag without its ">" so that attributes can follow; the next Open or Close
  // adds it. Open("arg"), Attribute("type", "s"), Close("arg") gives <arg type="s"></arg>.
  void Open(const char* element) {
    closeStartTag();
    out_ += '<';
    out_ += element;
    startTagOpen_ = true;
  }
  // Valid only between Open and the next Open or Close. Nothing checks this: a later call would
  // put the text after the ">".
  void Attribute(const char* name, const std::string& value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += escapeXmlAttribute(value);
    out_ += '"';
  }
  // The writer keeps no stack of open elements, so the caller must pass the name that matches the
  // innermost one.
  void Close(const char* element) {
    closeStartTag();
    out_ += "</";
    out_ += element;
    out_ += '>';
  }
  // Moves the buffer out, so it has to be the last call.
  std::string Take() { return std::move(out_); }
  // Appends without escaping and without ending an open start tag, so it belongs before the first
  // Open.
  void Raw(const char* text) { out_ += text; }

 private:
  // Does nothing when no start tag is pending, as with </method> right after </arg>.
  void closeStartTag() {
    if (startTagOpen_) out_ += '>';
    startTagOpen_ = false;
  }
  std::string out_;
  bool startTagOpen_ = false;
};

void writeArgs(XmlWriter& xml, const std::vector<IntrospectArg>& args) {
  for (const auto& arg : args) {
    xml.Open("arg");
    if (!arg.name.empty()) xml.Attribute("name", arg.name);
    xml.Attribute("type", arg.type);
    if (!arg.direction.empty()) xml.Attribute("direction", arg.direction);
    xml.Close("arg");
  }
}

// Works for methods and signals, which both have a name and args; properties have no args and get
// their own loop.
template <class Member>
void writeMembers(XmlWriter& xml, const char* element, const std::vector<Member>& members) {
  for (const auto& member : members) {
    xml.Open(element);
    // Must precede the arguments, because the first Open("arg") ends this element's start tag.
    xml.Attribute("name", member.name);
    writeArgs(xml, member.args);
    xml.Close(element);
  }
}

void writeInterface(XmlWriter& xml, const IntrospectInterface& iface) {
  xml.Open("interface");
  xml.Attribute("name", iface.name);
  writeMembers(xml, "method", iface.methods);
  writeMembers(xml, "signal", iface.signals);
  for (const auto& prop : iface.properties) {
    xml.Open("property");
    xml.Attribute("name", prop.name);
    xml.Attribute("type", prop.type);
    xml.Attribute("access", prop.access);
    xml.Close("property");
  }
  xml.Close("interface");
}

std::vector<IntrospectInterface> makeStandardInterfaces() {
  // The braces follow the field order of IntrospectInterface: name, methods, signals, properties.
  // The arguments of PropertiesChanged carry "out", so unlike those from getSignals they are
  // written with a direction.
  return {
      {kInterfaceIntrospectable, {{"Introspect", {{"out", "s", "out"}}}}, {}, {}},
      {kInterfaceProperties,
       {{"Get", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "out"}}},
        {"GetAll", {{"interface", "s", "in"}, {"props", "a{sv}", "out"}}},
        {"Set", {{"interface", "s", "in"}, {"property", "s", "in"}, {"value", "v", "in"}}}},
       {{"PropertiesChanged",
         {{"interface", "s", "out"},
          {"changed_properties", "a{sv}", "out"},
          {"invalidates_properties", "as", "out"}}}},
       {}},
      {kInterfacePeer, {{"Ping", {}}, {"GetMachineId", {{"machine_uuid", "s", "out"}}}}, {}, {}},
  };
}

}  // namespace

const std::vector<IntrospectInterface>& standardInterfaces() {
  // Built on the first call; the returned reference stays valid for later callers.
  static const std::vector<IntrospectInterface> interfaces = makeStandardInterfaces();
  return interfaces;
}

std::string escapeXmlAttribute(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // Each input character is handled once, so the "&" of a replacement is not escaped again: a<b
  // becomes a&lt;b.
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // Kept as references: a parser would otherwise turn them into spaces.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Bytes above 0x7F also end up here unchanged, which keeps UTF-8 sequences whole.
        out += c;
    }
  }
  return out;
}

std::string introspectXml(const std::vector<IntrospectInterface>& interfaces,
                          const std::vector<std::string>& children) {
  XmlWriter xml;
  xml.Raw(kDoctype);
  // The outer node stays open until the end, so interfaces and children nest inside it. With both
  // lists empty the result is the document type followed by <node></node>.
  xml.Open("node");
  for (const auto& iface : interfaces) writeInterface(xml, iface);
  for (const auto& child : children) {
    xml.Open("node");
    xml.Attribute("name", child);
    xml.Close("node");
  }
  xml.Close("node");
  return xml.Take();
}

}  // namespace hardenix::dbusutil
