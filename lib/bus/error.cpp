// SPDX-License-Identifier: LGPL-2.1-or-later
// bus::Error's factories and its readable text.
#include "hardenix/bus/error.h"

#include "hardenix/bus/connection.h"  // kErrorFailed

namespace hardenix::bus {

namespace {
// Builds errors as a kind, a name and a body, and turns them back into readable text. The
// factories that take a text wrap it with TextBody into a one-string body, which text() later
// reads back. The throw helpers at the end report access to the wrong side of a Result.
std::vector<Variant> TextBody(std::string text) {
  std::vector<Variant> body;
  body.push_back(Variant::String(std::move(text)));
  return body;
}
}  // namespace

Error::Error(Kind kind, std::string name, std::vector<Variant> body)
    : kind_(kind), name_(std::move(name)), body_(std::move(body)) {}
Error::Error(const Error& other) = default;
Error::Error(Error&& other) noexcept = default;
Error& Error::operator=(const Error& other) = default;
Error& Error::operator=(Error&& other) noexcept = default;
Error::~Error() = default;
// Kind counts too: a received error never equals a named one, even with the same name and body.
bool Error::operator==(const Error& other) const {
  return kind_ == other.kind_ && name_ == other.name_ && body_ == other.body_;
}

Error Error::Failed(std::string text) {
  return Error(Kind::kFailed, kErrorFailed, TextBody(std::move(text)));
}

Error Error::Named(std::string name, std::string text) {
  // An empty name would read as "no error" on the wire: such a failure is a plain one.
  if (name.empty()) return Failed(std::move(text));
  return Error(Kind::kNamed, std::move(name), TextBody(std::move(text)));
}

Error Error::Named(std::string name) {
  // The empty name doubles as the text, so this error has a one-string body, unlike the bodiless
  // one below.
  if (name.empty()) return Failed(std::move(name));
  return Error(Kind::kNamed, std::move(name), {});
}

// Name and body are kept as given; an empty name is not turned into a Failed error here.
Error Error::Received(std::string name, std::vector<Variant> body) {
  return Error(Kind::kReceived, std::move(name), std::move(body));
}

std::string Error::text() const {
  if (!body_.empty()) {
    // A first value of another signature, such as an object path ("o"), falls through to the name.
    if (const std::string* text = body_.front().get<std::string>();
        text && body_.front().signature() == "s") {
      return *text;
    }
  }
  return name_;
}

namespace detail {

void ThrowValueOfError(const Error& error) {
  throw BadResultAccess("Result::value() on an error: " + error.text());
}

void ThrowErrorOfValue() {
  throw BadResultAccess("Result::error() on a value");
}

}  // namespace detail

}  // namespace hardenix::bus
