// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixed file-system locations of the hardening daemon and their test seam.
#include "pkg/tools/paths.h"

#include <utility>

namespace tools {
namespace {

Paths& current() {
  static Paths paths;
  return paths;
}

}  // namespace

const Paths& GetPaths() {
  return current();
}

void SetPathsForTest(Paths paths) {
  current() = std::move(paths);
}

}  // namespace tools
