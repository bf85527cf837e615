// Property declarations: the access and emit kinds and the `prop` declaration parser.
#include "lib/dbusutil/prop_decl.h"

#include <cstdio>
#include <string_view>

#include "lib/dbusutil/dbusutil.h"

namespace dbusutil {

namespace {
std::string invalid(unsigned v) {
  return "invalid(" + std::to_string(v) + ")";
}

accessType parseAccess(std::string_view v) {
  if (v == "r" || v == "read") return accessRead;
  if (v == "w" || v == "write") return accessWrite;
  if (v == "rw" || v == "readwrite") return accessReadWrite;
  Fatal("invalid access " + quote(std::string(v)));
}

emitType parseEmit(std::string_view v) {
  if (v == "true") return emitTrue;
  if (v == "false") return emitFalse;
  if (v == "invalidates") return emitInvalidates;
  Fatal("invalid emit " + quote(std::string(v)));
}

void parseEntry(std::string_view entry, propTag& tag) {
  constexpr std::string_view kAccess = "access:";
  constexpr std::string_view kEmit = "emit:";
  if (entry.starts_with(kAccess)) {
    tag.access = parseAccess(entry.substr(kAccess.size()));
  } else if (entry.starts_with(kEmit)) {
    tag.emit = parseEmit(entry.substr(kEmit.size()));
  }
}

// The length of the valid UTF-8 sequence of two or more bytes at the start of `s`, or 0.
size_t utf8SequenceLength(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  size_t n = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (lead >= 0xf5 || n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return 0;
  }
  return n;
}

void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}
}  // namespace

std::string String(accessType a) {
  switch (a) {
    case accessRead:
      return "read";
    case accessWrite:
      return "write";
    case accessReadWrite:
      return "readwrite";
  }
  return invalid(a);
}

std::string String(emitType e) {
  switch (e) {
    case emitFalse:
      return "false";
    case emitTrue:
      return "true";
    case emitInvalidates:
      return "invalidates";
  }
  return invalid(e);
}

propTag parsePropTag(const std::string& text) {
  propTag tag;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    parseEntry(rest.substr(0, comma), tag);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return tag;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  std::string_view rest = s;
  while (!rest.empty()) {
    // Multi-byte characters stay as they are; stray bytes are escaped.
    size_t n = static_cast<unsigned char>(rest[0]) >= 0x80 ? utf8SequenceLength(rest) : 0;
    if (n > 0) {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
      continue;
    }
    appendEscaped(out, static_cast<unsigned char>(rest[0]));
    rest.remove_prefix(1);
  }
  return out + "\"";
}

}  // namespace dbusutil
