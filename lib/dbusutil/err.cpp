// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/err.h"

namespace dbusutil {

bus::Error ToError(const bus::MaybeErr& err) {
  return err ? ToError(*err) : bus::Error{};
}

bus::Error ToError(const bus::Err& err) {
  // An empty name would read as "no error" and turn the failure into a success.
  bool named = err.DBusName() && !err.DBusName()->empty();
  std::string name = named ? *err.DBusName() : std::string(kErrorUnnamed);
  return bus::Error::WithMessage(name, err.Text());
}

}  // namespace dbusutil
