// SPDX-License-Identifier: LGPL-2.1-or-later
// Property declarations: the names of the access and emit kinds.
#include "hardenix/dbusutil/prop_decl.h"

namespace dbusutil {
namespace {

std::string invalid(unsigned v) {
  return "invalid(" + std::to_string(v) + ")";
}

}  // namespace

std::string String(Access a) {
  switch (a) {
    case Access::Read:
      return "read";
    case Access::Write:
      return "write";
    case Access::ReadWrite:
      return "readwrite";
  }
  return invalid(static_cast<unsigned>(a));
}

std::string String(Emit e) {
  switch (e) {
    case Emit::Never:
      return "false";
    case Emit::Value:
      return "true";
    case Emit::Invalidates:
      return "invalidates";
  }
  return invalid(static_cast<unsigned>(e));
}

}  // namespace dbusutil
