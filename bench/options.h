// SPDX-License-Identifier: LGPL-2.1-or-later
// The benchmark programs' command lines: pairs "--name VALUE", each value read into one field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace hardenix::bench {

// One option: its name and the field its value goes to. A number must be positive, or may be 0
// where `zeroAllowed`; a list takes every value given.
struct Option {
  const char* name;
  std::variant<int*, uint32_t*, uint64_t*, std::string*, std::vector<std::string>*> field;
  bool zeroAllowed = false;
};

// Reads argv as "--name VALUE" pairs into the options' fields; false on an unknown name, a
// missing value or a number out of range.
inline bool ParseOptions(int argc, char** argv, const std::vector<Option>& options) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i < argc; i += 2) {
    auto option = std::find_if(options.begin(), options.end(),
                               [&](const Option& o) { return std::strcmp(o.name, argv[i]) == 0; });
    if (option == options.end()) return false;
    const char* value = argv[i + 1];
    auto store = [&](auto* field) {
      using T = std::remove_pointer_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string>) {
        *field = value;
      } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        field->push_back(value);
      } else {
        const long number = std::atol(value);
        if (number < 0 || (number == 0 && !option->zeroAllowed)) return false;
        *field = static_cast<T>(number);
      }
      return true;
    };
    if (!std::visit(store, option->field)) return false;
  }
  return true;
}

}  // namespace hardenix::bench
