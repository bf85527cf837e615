// SPDX-License-Identifier: LGPL-2.1-or-later
// Failures as values.
//
// bus::Error is the one failure type of the code base. It comes in three kinds, each made by
// its own factory, and each answered on the bus in its own way:
//  - Error::Failed(text): an ordinary failure with a text. Its reply is
//    org.freedesktop.DBus.Error.Failed with the text as the body.
//  - Error::Named(name, text) / Error::Named(name): a failure that chooses its own D-Bus error
//    name, answered under that name with the text as the body, or with an empty body when it
//    has no text. An empty name makes a plain failure: an empty name would read as no error.
//  - Error::Received(name, body): an error reply that a peer sent (or that a connection
//    stands in for one, as when it closes), handed on as it came.
// Whatever the kind, name() and body() are the error reply that answers a call failed with it,
// and text() is the readable message: the first body string, or the name when the body does
// not start with one.
//
// Result<T> holds either a value or an Error, and Result<void> the outcome of an operation
// without a value; both behave as std::expected<T, bus::Error> does. Nothing in the project
// throws across modules; only reading a Result without checking it throws (BadResultAccess), as
// a programming error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "hardenix/bus/variant.h"

#pragma GCC visibility push(default)

namespace hardenix::bus {

class Error {
 public:
  // A failure with a text, answered as org.freedesktop.DBus.Error.Failed.
  static Error Failed(std::string text);
  // A failure answered under `name`, with `text` as the body.
  static Error Named(std::string name, std::string text);
  // A failure answered under `name` with an empty body. Its text is the name.
  static Error Named(std::string name);
  // An error reply received from a peer, handed on as it came.
  static Error Received(std::string name, std::vector<Variant> body);

  // The D-Bus error name the failure is answered with (Failed's for a plain failure).
  const std::string& name() const { return name_; }
  // The body of that error reply.
  const std::vector<Variant>& body() const { return body_; }
  // The first body string, or the name when the body does not start with a string.
  std::string text() const;
  // True for a failure made with Named: it was given its D-Bus error name on purpose.
  bool named() const { return kind_ == Kind::kNamed; }
  // True for an error reply received from a peer.
  bool received() const { return kind_ == Kind::kReceived; }

  // Defined in the library, so that a program that passes Errors around does not compile the
  // copying of their bodies again.
  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error();
  bool operator==(const Error& other) const;

 private:
  enum class Kind : uint8_t { kFailed, kNamed, kReceived };
  Error(Kind kind, std::string name, std::vector<Variant> body);

  Kind kind_;
  std::string name_;
  std::vector<Variant> body_;
};

// What Result's value() (and * and ->) throw on a failed Result, and error() on a successful
// one: the caller did not check. Its what() is "Result::value() on an error: " followed by the
// error's text, or "Result::error() on a value"; it names the failure instead of ending in
// std::variant's "wrong index" (std::expected leaves both undefined; here they are checked).
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {
// Throw BadResultAccess: value() read on a failure, error() read on a value.
[[noreturn]] void ThrowValueOfError(const Error& error);
[[noreturn]] void ThrowErrorOfValue();
}  // namespace detail

// An Error that is meant as the failure of a Result, as std::unexpected is for std::expected:
// for `return bus::Unexpected(error);` where a bare Error would convert to the value type too
// (a Result<Error>, say), or to say in a generic function that it returns a failure.
class Unexpected {
 public:
  explicit Unexpected(Error error) : error_(std::move(error)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <class T>
class Result;

namespace detail {
template <class R>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

// The Result that transform() gives for a function returning U (void included) called on `args`.
template <class F, class... A>
auto TransformedResult(F&& fn, A&&... args) {
  using U = std::remove_cvref_t<std::invoke_result_t<F, A...>>;
  if constexpr (std::is_void_v<U>) {
    std::invoke(std::forward<F>(fn), std::forward<A>(args)...);
    return Result<U>();  // U is void
  } else {
    return Result<U>(std::invoke(std::forward<F>(fn), std::forward<A>(args)...));
  }
}
}  // namespace detail

// The value of an operation that can fail, or its Error: std::expected's interface with the
// error type fixed. and_then's function returns a Result, transform's a plain value (or void),
// or_else's a Result<T>, transform_error's an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = Error;
  template <class U>
  using rebind = Result<U>;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // For a Result<Error>, an Error is the value: its failure is made with Unexpected.
  Result(Error error) requires(!std::is_same_v<T, Error>)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, std::move(error)) {}
  Result(Unexpected failure) : v_(std::in_place_index<1>, std::move(failure).error()) {}  // NOLINT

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

  const Error& error() const& { return checkError(), std::get<1>(v_); }
  Error& error() & { return checkError(), std::get<1>(v_); }
  Error&& error() && { return checkError(), std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class F>
  auto and_then(F&& fn) const& {
    using R = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    static_assert(detail::kIsResult<R>, "and_then's function returns a bus::Result");
    return has_value() ? std::invoke(std::forward<F>(fn), std::get<0>(v_))
                       : R(Unexpected(std::get<1>(v_)));
  }
  template <class F>
  auto and_then(F&& fn) && {
    using R = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    static_assert(detail::kIsResult<R>, "and_then's function returns a bus::Result");
    return has_value() ? std::invoke(std::forward<F>(fn), std::get<0>(std::move(v_)))
                       : R(Unexpected(std::get<1>(std::move(v_))));
  }

  template <class F>
  auto transform(F&& fn) const& {
    using R = decltype(detail::TransformedResult(std::forward<F>(fn), std::get<0>(v_)));
    if (!has_value()) return R(Unexpected(std::get<1>(v_)));
    return detail::TransformedResult(std::forward<F>(fn), std::get<0>(v_));
  }
  template <class F>
  auto transform(F&& fn) && {
    using R = decltype(detail::TransformedResult(std::forward<F>(fn), std::get<0>(std::move(v_))));
    if (!has_value()) return R(Unexpected(std::get<1>(std::move(v_))));
    return detail::TransformedResult(std::forward<F>(fn), std::get<0>(std::move(v_)));
  }

  template <class F>
  Result or_else(F&& fn) const& {
    if (has_value()) return *this;
    return std::invoke(std::forward<F>(fn), std::get<1>(v_));
  }
  template <class F>
  Result or_else(F&& fn) && {
    if (has_value()) return std::move(*this);
    return std::invoke(std::forward<F>(fn), std::get<1>(std::move(v_)));
  }

  template <class F>
  Result transform_error(F&& fn) const& {
    if (has_value()) return *this;
    return Unexpected(Error(std::invoke(std::forward<F>(fn), std::get<1>(v_))));
  }
  template <class F>
  Result transform_error(F&& fn) && {
    if (has_value()) return std::move(*this);
    return Unexpected(Error(std::invoke(std::forward<F>(fn), std::get<1>(std::move(v_)))));
  }

  bool operator==(const Result&) const = default;

 private:
  void check() const {
    if (!has_value()) detail::ThrowValueOfError(std::get<1>(v_));
  }
  void checkError() const {
    if (has_value()) detail::ThrowErrorOfValue();
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  using error_type = Error;
  template <class U>
  using rebind = Result<U>;

  Result() = default;                                               // success
  Result(Error error) : err_(std::move(error)) {}                   // NOLINT: implicit by design
  Result(Unexpected failure) : err_(std::move(failure).error()) {}  // NOLINT

  bool has_value() const noexcept { return !err_.has_value(); }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (err_) detail::ThrowValueOfError(*err_);
  }
  void operator*() const noexcept {}

  const Error& error() const& { return checkError(), *err_; }
  Error& error() & { return checkError(), *err_; }
  Error&& error() && { return checkError(), *std::move(err_); }

  template <class F>
  auto and_then(F&& fn) const {
    using R = std::remove_cvref_t<std::invoke_result_t<F>>;
    static_assert(detail::kIsResult<R>, "and_then's function returns a bus::Result");
    return has_value() ? std::invoke(std::forward<F>(fn)) : R(Unexpected(*err_));
  }
  template <class F>
  auto transform(F&& fn) const {
    using R = decltype(detail::TransformedResult(std::forward<F>(fn)));
    if (!has_value()) return R(Unexpected(*err_));
    return detail::TransformedResult(std::forward<F>(fn));
  }
  template <class F>
  Result or_else(F&& fn) const {
    return has_value() ? *this : Result(std::invoke(std::forward<F>(fn), *err_));
  }
  template <class F>
  Result transform_error(F&& fn) const {
    return has_value() ? *this : Result(Error(std::invoke(std::forward<F>(fn), *err_)));
  }

  bool operator==(const Result&) const = default;

 private:
  void checkError() const {
    if (!err_) detail::ThrowErrorOfValue();
  }
  std::optional<Error> err_;
};

}  // namespace hardenix::bus

#pragma GCC visibility pop
