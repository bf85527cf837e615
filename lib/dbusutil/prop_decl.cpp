// SPDX-License-Identifier: LGPL-2.1-or-later
// Property declarations: the names of the access and emit kinds.
#include "hardenix/dbusutil/prop_decl.h"

namespace hardenix::dbusutil {
namespace {

std::string invalid(unsigned v) {
  return "invalid(" + std::to_string(v) + ")";
}

}  // namespace

std::string String(Access a) {
  switch (a) {
    case Access::kRead:
      return "read";
    case Access::kWrite:
      return "write";
    case Access::kReadWrite:
      return "readwrite";
  }
  return invalid(static_cast<unsigned>(a));
}

std::string String(Emit e) {
  switch (e) {
    case Emit::kNever:
      return "false";
    case Emit::kValue:
      return "true";
    case Emit::kInvalidates:
      return "invalidates";
  }
  return invalid(static_cast<unsigned>(e));
}

}  // namespace hardenix::dbusutil
