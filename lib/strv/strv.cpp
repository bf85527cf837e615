// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lib/strv/strv.h"

#include <algorithm>

namespace strv {

// Stops at the first equal element; an empty list has none and gives false.
bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace strv
