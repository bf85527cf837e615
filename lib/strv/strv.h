// SPDX-License-Identifier: LGPL-2.1-or-later
// String-list helpers: small operations on std::vector<std::string> that several modules need.
#pragma once

#include <string>
#include <vector>

namespace strv {

// Whether `s` is an element of `list` (plain equality, linear search).
bool Contains(const std::vector<std::string>& list, const std::string& s);

}  // namespace strv
