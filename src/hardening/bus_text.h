// SPDX-License-Identifier: LGPL-2.1-or-later
// Making arbitrary bytes fit for a D-Bus string.
//
// D-Bus strings must be valid UTF-8 without NUL bytes, and sd-bus also refuses the Unicode
// noncharacters. Text that comes from outside (the hardening script's output, which ends up in
// error texts sent to bus callers) is passed through BusSafeText before it goes on the bus; the
// log keeps the original bytes.
#pragma once

#include <string>
#include <string_view>

namespace hardenix::hardening {

// The text with every ill-formed UTF-8 sequence (each maximal invalid subpart), every NUL byte
// and every noncharacter replaced by U+FFFD. Valid text comes back unchanged.
std::string BusSafeText(std::string_view text);

}  // namespace hardenix::hardening
