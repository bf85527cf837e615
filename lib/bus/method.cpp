// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole-call signatures of a type-erased bus method.
#include "hardenix/bus/method.h"

namespace hardenix::bus {

namespace {
std::string Concat(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}
}  // namespace

std::string Method::InSignature() const {
  return Concat(inSignatures);
}

std::string Method::OutSignature() const {
  return Concat(outSignatures);
}

}  // namespace hardenix::bus
