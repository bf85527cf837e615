// SPDX-License-Identifier: LGPL-2.1-or-later
// bus::Error helpers: the readable message of an error reply and the usual one-string form.
#include "hardenix/bus/error.h"

namespace bus {

std::string Error::Message() const {
  if (!body.empty()) {
    if (const std::string* text = body.front().get<std::string>();
        text && body.front().signature() == "s") {
      return *text;
    }
  }
  return name;
}

Error Error::WithMessage(std::string name, std::string message) {
  return Error{std::move(name), {Variant::String(std::move(message))}};
}

}  // namespace bus
