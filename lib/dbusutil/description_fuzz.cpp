// Fuzzes the description-string reader with arbitrary text and keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/dbusutil/implementer_static.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"in", "out", "prop"}) {
    if (auto value = dbusutil::lookupDescription(text, key)) dbusutil::splitArg(*value);
  }
  // The first byte chooses a key taken from the input itself.
  if (size > 1) dbusutil::lookupDescription(text.substr(1), text.substr(1, data[0] % size));
  return 0;
}
