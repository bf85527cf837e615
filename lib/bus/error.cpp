// SPDX-License-Identifier: LGPL-2.1-or-later
// bus::Error helpers: the readable message of an error reply and the usual one-string form.
#include "hardenix/bus/error.h"

#include "hardenix/bus/connection.h"  // kErrorFailed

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

Error ReplyOf(const Err& err) {
  if (const std::optional<Error>& received = err.BusError()) return *received;
  const std::optional<std::string>& name = err.DBusName();
  // An empty name would read as "no error" and turn the failure into a success.
  if (!name || name->empty()) return Error::WithMessage(kErrorFailed, err.Text());
  if (!err.HasMessage()) return Error{*name, {}};
  return Error::WithMessage(*name, err.Text());
}

}  // namespace bus
