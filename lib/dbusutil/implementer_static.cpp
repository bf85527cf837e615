/*
 * Builds the introspection data of an interface from the metadata of its implementing type.
 * newImplementerStatic drives the work: it reads the properties, gathers methods either from an
 * explicit list or from description strings, and adds the signals. Description strings go through
 * lookupDescription, which finds a quoted value and resolves its escapes, and then splitArg, which
 * cuts it into argument names. describeMethod pairs those names with signatures by position.
 * Malformed description text yields no names, but an argument left without a name ends the process
 * through Fatal.
 */
#include "lib/dbusutil/implementer_static.h"

#include <cstdio>

#include "lib/dbusutil/dbusutil.h"

namespace dbusutil {
namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that isHex accepted. Setting bit 0x20 lowers a letter's case, so 'F' becomes
// 'f' and gives 15.
int hexValue(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Takes a Unicode scalar value, which unescape has checked. For example 0x20AC falls in the
// three-byte range and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads `digits` hex digits at s[i..]; false when there are not enough.
bool readHex(std::string_view s, size_t i, size_t digits, uint32_t& value) {
  // At most eight digits are asked for, which just fit the 32 bits of value.
  if (i + digits > s.size()) return false;
  value = 0;
  for (size_t k = 0; k < digits; ++k) {
    if (!isHex(s[i + k])) return false;
    value = value * 16 + hexValue(s[i + k]);
  }
  return true;
}

// Decodes the escape that starts at s[i] (just after the backslash) into `out`; returns the
// position after it, or npos when the escape is invalid.
size_t unescape(std::string_view s, size_t i, std::string& out) {
  if (i >= s.size()) return std::string_view::npos;
  // Pairs of escape letter and resulting character, hence the step of two in the loop.
  static constexpr std::string_view simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
  for (size_t k = 0; k < simple.size(); k += 2) {
    if (s[i] == simple[k]) {
      out += simple[k + 1];
      return i + 1;
    }
  }
  uint32_t value = 0;
  // An octal escape has exactly three digits and must fit a byte: \101 gives 'A' (65), \377 is the
  // largest, and \400 (256) is refused.
  if (s[i] >= '0' && s[i] <= '7') {
    if (i + 3 > s.size()) return std::string_view::npos;
    for (size_t k = 0; k < 3; ++k) {
      if (s[i + k] < '0' || s[i + k] > '7') return std::string_view::npos;
      value = value * 8 + (s[i + k] - '0');
    }
    if (value > 0xFF) return std::string_view::npos;
    out += static_cast<char>(value);
    return i + 3;
  }
  size_t digits = s[i] == 'x' ? 2 : s[i] == 'u' ? 4 : s[i] == 'U' ? 8 : 0;
  if (digits == 0 || !readHex(s, i + 1, digits, value)) return std::string_view::npos;
  if (digits == 2) {
    out += static_cast<char>(value);  // a raw byte
  } else if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::string_view::npos;  // not a Unicode scalar value
  } else {
    appendUtf8(out, value);
  }
  return i + 1 + digits;
}

// The text between the quotes of a quoted value, with its escapes resolved.
std::optional<std::string> unquote(std::string_view inner) {
  std::string out;
  for (size_t i = 0; i < inner.size();) {
    char c = inner[i];
    // A raw line break is not allowed inside a value; it has to be written as the escape \n.
    if (c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    i = unescape(inner, i + 1, out);
    if (i == std::string_view::npos) return std::nullopt;
  }
  return out;
}

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8 text, compare greater than a
// space and are allowed in keys.
bool isKeyChar(unsigned char c) {
  return c > ' ' && c != ':' && c != '"' && c != 0x7f;
}

std::string describeArgName(const char* kind, const TypeInfo& type, const std::string& method,
                            size_t index) {
  // 64 bytes hold "in" or "out" with the largest index; the names of unbounded length are joined
  // as strings.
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
  for (size_t j = 0; j < inSignatures.size(); ++j) {
    // Names match signatures by position. With two signatures and one name, j = 1 stops the
    // process with "in[1]" in the message. Names beyond the last signature are ignored.
    if (j >= inNames.size()) Fatal(describeArgName("in", type, name, j));
    method.args.push_back({inNames[j], inSignatures[j], "in"});
  }
  for (size_t k = 0; k < outSignatures.size(); ++k) {
    if (k >= outNames.size()) Fatal(describeArgName("out", type, name, k));
    method.args.push_back({outNames[k], outSignatures[k], "out"});
  }
  return method;
}

bool isSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Walks the entries from the left, cutting each off the front of text. For key "out" in in:"a,b"
// out:"c", the first entry is skipped and the second gives "c". Escapes are resolved only in the
// matching value, so a bad escape in an earlier one does no harm. An empty value gives an empty
// string, not nullopt.
std::optional<std::string> lookupDescription(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    text.remove_prefix(i);
    if (text.empty()) break;
    i = 0;
    while (i < text.size() && isKeyChar(static_cast<unsigned char>(text[i]))) ++i;
    // The length check comes first so that text[i] and text[i + 1] are both in range.
    if (i == 0 || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') break;
    std::string_view name = text.substr(0, i);
    text.remove_prefix(i + 1);  // now at the opening quote
    i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    // Reached past the end when the closing quote is absent, or when a backslash is the last
    // character and the step of two overshoots.
    if (i >= text.size()) break;
    std::string_view inner = text.substr(1, i - 1);
    text.remove_prefix(i + 1);
    if (name == key) return unquote(inner);
  }
  return std::nullopt;
}

std::vector<std::string> splitArg(const std::string& value) {
  std::vector<std::string> names;
  size_t start = 0;
  // The bound includes value.size() so that a last piece after a trailing comma is looked at too;
  // start then becomes size + 1 and the loop ends.
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    size_t b = start, e = comma;
    while (b < e && isSpace(value[b])) ++b;
    while (e > b && isSpace(value[e - 1])) --e;
    // Dropping an empty piece moves later names forward: "a,,b" gives "a" and "b", so "b" names
    // the second argument, not the third.
    if (b < e) names.push_back(value.substr(b, e - b));
    start = comma + 1;
  }
  return names;
}

methodDetailMap getMethodDetailMap(const TypeInfo& type) {
  methodDetailMap details;
  for (const auto& [name, description] : type.MethodDescriptions()) {
    // An absent or malformed entry counts as no names. That suits a method without arguments in
    // that direction; for one that has them, describeMethod stops the process.
    details[name] = {splitArg(lookupDescription(description, "in").value_or("")),
                     splitArg(lookupDescription(description, "out").value_or(""))};
  }
  return details;
}

std::vector<IntrospectMethod> getMethodsOld(const TypeInfo& type, const methodDetailMap& details) {
  std::vector<IntrospectMethod> methods;
  // Stands in for methods without a description; static, so the reference taken below stays valid.
  static const methodDetail none;
  for (const auto& [name, decl] : type.Methods()) {
    if (!decl.busMethod) continue;
    auto it = details.find(name);
    const methodDetail& detail = it == details.end() ? none : it->second;
    methods.push_back(
        describeMethod(type, name, decl.inSignatures, decl.outSignatures, detail.In, detail.Out));
  }
  return methods;
}

// Argument names come straight from the list entries, so no description string is read here.
std::vector<IntrospectMethod> getMethods(const TypeInfo& type, const ExportedMethods& list) {
  std::vector<IntrospectMethod> methods;
  for (const auto& m : list) {
    if (!m.Fn.busMethod) continue;
    methods.push_back(
        describeMethod(type, m.Name, m.Fn.inSignatures, m.Fn.outSignatures, m.InArgs, m.OutArgs));
  }
  return methods;
}

std::vector<IntrospectSignal> getSignals(const TypeInfo& type) {
  std::vector<IntrospectSignal> signals;
  for (const auto& decl : type.Signals()) {
    IntrospectSignal signal{decl.name, {}};
    for (const auto& arg : decl.args) signal.args.push_back({arg.name, arg.signature, ""});
    signals.push_back(std::move(signal));
  }
  return signals;
}

std::vector<IntrospectProperty> getPropsIntrospection(const FieldPropStaticMap& props) {
  // Indexed by the access value, so 3 gives "readwrite". The range check below keeps the null at
  // index 0 from being used.
  static const char* const accessNames[] = {nullptr, "read", "write", "readwrite"};
  std::vector<IntrospectProperty> list;
  for (const auto& [name, prop] : props) {
    if (prop.access < 1 || prop.access > 3) Fatal("invalid access");
    list.push_back({name, prop.signature, accessNames[prop.access]});
  }
  return list;
}

implementerStatic newImplementerStatic(Implementer& implementer) {
  const TypeInfo& type = implementer.Describe();
  implementerStatic result;
  // Read before the interface is filled in, because the property entries are derived from this
  // map.
  result.props = getFieldPropStaticMap(type, implementer);
  IntrospectInterface& iface = result.introspectInterface;
  iface.name = implementer.GetInterfaceName();
  // A type that lists its own methods is described from that list alone; its description strings
  // are then not read.
  if (auto* ext = dynamic_cast<ImplementerExt*>(&implementer)) {
    iface.methods = getMethods(type, ext->GetExportedMethods());
  } else {
    iface.methods = getMethodsOld(type, getMethodDetailMap(type));
  }
  iface.signals = getSignals(type);
  iface.properties = getPropsIntrospection(result.props);
  return result;
}

}  // namespace dbusutil
