// SPDX-License-Identifier: LGPL-2.1-or-later
// Failures as values.
//
// Two kinds travel through the code base:
//  - bus::Error is what a D-Bus error reply carries: an error name and a body. An empty name
//    means "no error". Bus methods return it as their last result.
//  - bus::Err is an ordinary failure with a message text. It may offer a D-Bus error name of
//    its own (Named), or wrap a bus::Error that a call returned (FromBus), in which case its
//    text is the first body string, or the error name when the body has none.
// Result<T> holds either a value or an Err. Nothing in the project throws across modules.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hardenix/bus/variant.h"

namespace bus {

struct Error {
  std::string name;
  std::vector<Variant> body;

  bool IsSet() const { return !name.empty(); }
  explicit operator bool() const { return IsSet(); }
  // The first body string, or the name when the body does not start with a string.
  std::string Message() const;
  // An error whose body is the single string `message`.
  static Error WithMessage(std::string name, std::string message);
  bool operator==(const Error&) const = default;
};

class Err {
 public:
  static Err Msg(std::string text) { return Err(std::move(text), {}, {}); }
  // An error value that chooses its own D-Bus error name.
  static Err Named(std::string name, std::string text) {
    return Err(std::move(text), std::move(name), {});
  }
  // A bus error handed on as an ordinary error value.
  static Err FromBus(Error error) {
    std::string text = error.Message();
    return Err(std::move(text), {}, std::move(error));
  }

  const std::string& Text() const { return text_; }
  // Set only for errors made with Named.
  const std::optional<std::string>& DBusName() const { return dbusName_; }
  // Set only for errors made with FromBus.
  const std::optional<Error>& BusError() const { return busError_; }

 private:
  Err(std::string text, std::optional<std::string> name, std::optional<Error> busError)
      : text_(std::move(text)), dbusName_(std::move(name)), busError_(std::move(busError)) {}
  std::string text_;
  std::optional<std::string> dbusName_;
  std::optional<Error> busError_;
};

using MaybeErr = std::optional<Err>;

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : v_(std::move(err)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Err& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

}  // namespace bus
