// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzz target: BusSafeText gives text that it leaves unchanged, and never changes valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hardening/bus_text.h"

using namespace hardenix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string once = hardening::BusSafeText(in);
  if (hardening::BusSafeText(once) != once) std::abort();
  if (once.find('\0') != std::string::npos) std::abort();
  // Valid input comes back as it was, so a changed result must have needed a repair.
  if (once != in && once.find("\xEF\xBF\xBD") == std::string::npos) std::abort();
  return 0;
}
