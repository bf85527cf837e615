// SPDX-License-Identifier: LGPL-2.1-or-later
// UTF-8 repair for text that goes on the bus (replacement of maximal invalid subparts).
#include "hardening/bus_text.h"

#include <cstdint>

namespace hardenix::hardening {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  size_t length;  // bytes consumed: the whole sequence, or its longest valid beginning
  bool valid;
  char32_t codePoint;
};

// Valid range of the byte after lead byte `lead`; later continuation bytes are 80..BF.
void secondByteRange(uint8_t lead, uint8_t& low, uint8_t& high) {
  low = 0x80;
  high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
}

size_t sequenceLength(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

Decoded decodeMultiByte(std::string_view text, size_t pos) {
  const auto lead = static_cast<uint8_t>(text[pos]);
  const size_t length = sequenceLength(lead);
  if (length == 0) return {1, false, 0};
  char32_t cp = lead & (0x7F >> length);
  uint8_t low, high;
  secondByteRange(lead, low, high);
  for (size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return {i, false, 0};
    const auto byte = static_cast<uint8_t>(text[pos + i]);
    if (byte < low || byte > high) return {i, false, 0};
    cp = (cp << 6) | (byte & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {length, true, cp};
}

bool isNonCharacter(char32_t cp) {
  return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string BusSafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<uint8_t>(text[pos]);
    if (byte >= 0x01 && byte <= 0x7F) {
      out += text[pos++];
      continue;
    }
    const Decoded d = byte == 0 ? Decoded{1, false, 0} : decodeMultiByte(text, pos);
    if (d.valid && !isNonCharacter(d.codePoint)) {
      out += text.substr(pos, d.length);
    } else {
      out += kReplacement;
    }
    pos += d.length;
  }
  return out;
}

}  // namespace hardenix::hardening
