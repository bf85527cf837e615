// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/err.h"

namespace hardenix::dbusutil {

// An error with its own name passes unchanged; otherwise only its text is kept.
bus::Error ToError(const bus::Error& error) {
  return error.named() ? error : bus::Error::Named(kErrorUnnamed, error.text());
}

}  // namespace hardenix::dbusutil
