// SPDX-License-Identifier: LGPL-2.1-or-later
// What a handler given in place (a lambda) may return, and its adaptation to a bus method.
//
// A handler's parameters follow the rules of every bus method (hardenix/bus/method.h):
// bus::Sender and const bus::Message& are filled by the dispatcher, every other parameter is an
// in-argument. Its results take one of two forms:
//  - a handler that can fail returns a bus::Result of its out-values: Result<void>, Result<R>
//    or Result<std::tuple<R...>>. A failed Result is answered with the bus error that ToError
//    gives for its Error (err.h);
//  - a handler that cannot fail returns its out-values alone: void, R, or std::tuple<R...>.
// A handler that takes bus::MayWait returns one of these in a std::optional (method.h).
// AsBusMethod turns each into a bus::Result of the out-values, the shape bus::Method serves.
// Both forms are accepted for lambdas (ExportedObject, exported.h) and member functions
// (TypeInfo, implementer.h) alike.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hardenix/bus/error.h"
#include "hardenix/bus/method.h"
#include "hardenix/dbusutil/err.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {
namespace detail {

// The bus result of a handler returning R, and how to get it from a call: a plain value is
// the out-values and never an error.
template <class R>
struct BusResult {
  using type = bus::Result<R>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    return type(fn(std::forward<A>(args)...));
  }
};
template <>
struct BusResult<void> {
  using type = bus::Result<void>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    fn(std::forward<A>(args)...);
    return {};
  }
};
// A failed Result is answered with the error ToError gives for it.
template <class T>
struct BusResult<bus::Result<T>> {
  using type = bus::Result<T>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    return fn(std::forward<A>(args)...).transform_error(ToError);
  }
};

// The answer of a handler that takes bus::MayWait: none, or its results in the bus shape.
template <class T>
struct BusResult<std::optional<T>> {
  using type = std::optional<typename BusResult<T>::type>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    std::optional<T> answer = fn(std::forward<A>(args)...);
    if (!answer) return std::nullopt;
    auto results = [&] { return std::move(*answer); };
    return BusResult<T>::Call(results);
  }
};

template <class F>
using HandlerResult = BusResult<std::remove_cvref_t<typename bus::MethodInfo<F>::Sig::Ret>>;

template <class F, class Guard, class... A>
auto asBusMethod(F fn, Guard guard, std::tuple<A...>*) {
  using Result = HandlerResult<F>;
  return [fn = std::move(fn), guard = std::move(guard)](A... args) mutable ->
         typename Result::type {
           auto pass = guard();
           if (!pass) return bus::Unexpected(pass.Refusal());
           return Result::Call(fn, std::forward<A>(args)...);
         };
}

template <class F, class... A>
auto asBusMethod(F fn, std::tuple<A...>*) {
  using Result = HandlerResult<F>;
  return [fn = std::move(fn)](A... args) mutable ->
         typename Result::type { return Result::Call(fn, std::forward<A>(args)...); };
}

}  // namespace detail

// `fn` as a bus method with the same parameters.
template <class F>
auto AsBusMethod(F fn) {
  using Args = typename bus::MethodInfo<F>::Sig::Args;
  return detail::asBusMethod(std::move(fn), static_cast<Args*>(nullptr));
}

// `fn` as a bus method whose calls first take a pass from `guard` (a callable returning an
// object that converts to bool and offers Refusal(), a bus::Error): held while `fn` runs, or
// the call is answered with the pass's Refusal() and `fn` is not run.
template <class F, class Guard>
auto AsBusMethod(F fn, Guard guard) {
  using Args = typename bus::MethodInfo<F>::Sig::Args;
  return detail::asBusMethod(std::move(fn), std::move(guard), static_cast<Args*>(nullptr));
}

namespace detail {
template <class F, class Args>
struct BusSignature;
template <class F, class... A>
struct BusSignature<F, std::tuple<A...>> {
  using type = typename HandlerResult<F>::type (*)(A...);
};
}  // namespace detail

// The signature of the bus method that F (a callable or a member function pointer) is served
// as: F's parameters, its result in the bus shape. bus::MethodInfo tells its arguments.
template <class F>
using BusSignatureOf =
    typename detail::BusSignature<F, typename bus::MethodInfo<F>::Sig::Args>::type;

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
