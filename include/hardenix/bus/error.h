// SPDX-License-Identifier: LGPL-2.1-or-later
// Failures as values.
//
// Two kinds travel through the code base:
//  - bus::Error is what a D-Bus error reply carries: an error name and a body. An empty name
//    means "no error". Bus methods return it as their last result.
//  - bus::Err is an ordinary failure with a message text. It may offer a D-Bus error name of
//    its own (Named), or wrap a bus::Error that a call returned (FromBus), in which case its
//    text is the first body string, or the error name when the body has none.
// Result<T> holds either a value or an Err, and Result<void> the outcome of an operation without
// a value. Nothing in the project throws across modules; only reading a Result without checking
// it throws (BadResultAccess), as a programming error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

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
  // A named error without a message: answered with an empty body. Its text is the name.
  static Err Named(std::string name) {
    Err err(name, name, {});
    err.hasMessage_ = false;
    return err;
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
  // False only for a named error made without a message.
  bool HasMessage() const { return hasMessage_; }

 private:
  Err(std::string text, std::optional<std::string> name, std::optional<Error> busError)
      : text_(std::move(text)), dbusName_(std::move(name)), busError_(std::move(busError)) {}
  std::string text_;
  std::optional<std::string> dbusName_;
  std::optional<Error> busError_;
  bool hasMessage_ = true;
};

// The error reply that answers a call failed with `err`: a bus error handed on as it came, a
// named error under its name, and any other failure as org.freedesktop.DBus.Error.Failed. The
// body is the message, or empty for a named error without one.
Error ReplyOf(const Err& err);

using MaybeErr = std::optional<Err>;

// What Result's value() (and * and ->) throw on a failed Result, and error() on a successful
// one: the caller did not check. It names the failure instead of ending in std::variant's
// "wrong index".
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The value of an operation that can fail, or its Err: std::expected's shape, with the error
// type fixed. Result<void> is the outcome of an operation without a value.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Err& error() const& {
    if (has_value()) throw BadResultAccess("Result::error() on a value");
    return std::get<1>(v_);
  }
  Err&& error() && {
    if (has_value()) throw BadResultAccess("Result::error() on a value");
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const {
    if (!has_value()) throw BadResultAccess("Result::value() on an error: " + error().Text());
  }
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;                        // success
  Result(Err err) : err_(std::move(err)) {}  // NOLINT: implicit by design
  // The outcome an optional error tells: none is success.
  Result(MaybeErr err) : err_(std::move(err)) {}  // NOLINT

  bool has_value() const noexcept { return !err_.has_value(); }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (err_) throw BadResultAccess("Result::value() on an error: " + err_->Text());
  }
  const Err& error() const& {
    if (!err_) throw BadResultAccess("Result::error() on a value");
    return *err_;
  }
  Err&& error() && {
    if (!err_) throw BadResultAccess("Result::error() on a value");
    return *std::move(err_);
  }

 private:
  std::optional<Err> err_;
};

}  // namespace bus

#pragma GCC visibility pop
