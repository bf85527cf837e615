// Property declarations: the names of the access and emit kinds.
#include "lib/dbusutil/prop_decl.h"

namespace dbusutil {
namespace {

std::string invalid(unsigned v) {
  return "invalid(" + std::to_string(v) + ")";
}

}  // namespace

std::string String(accessType a) {
  switch (a) {
    case accessRead:
      return "read";
    case accessWrite:
      return "write";
    case accessReadWrite:
      return "readwrite";
  }
  return invalid(a);
}

std::string String(emitType e) {
  switch (e) {
    case emitFalse:
      return "false";
    case emitTrue:
      return "true";
    case emitInvalidates:
      return "invalidates";
  }
  return invalid(e);
}

}  // namespace dbusutil
