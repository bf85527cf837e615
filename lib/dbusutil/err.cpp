// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/err.h"

namespace dbusutil {

bus::Error ToError(const bus::Err& err) {
  const bool named = err.DBusName() && !err.DBusName()->empty();
  return bus::ReplyOf(named ? err : bus::Err::Named(kErrorUnnamed, err.Text()));
}

}  // namespace dbusutil
