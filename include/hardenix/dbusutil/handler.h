// SPDX-License-Identifier: LGPL-2.1-or-later
// What a handler given in place (a lambda) may return, and its adaptation to a bus method.
//
// A handler's parameters follow the rules of every bus method (hardenix/bus/method.h):
// bus::Sender and const bus::Message& are filled by the dispatcher, every other parameter is an
// in-argument. Its results take one of three forms:
//  - a handler that can fail returns a bus::Result of its out-values: Result<void>, Result<R>
//    or Result<std::tuple<R...>>. A failed Result is answered with the bus error its Err
//    stands for (ToError, err.h);
//  - a handler that answers bus errors itself ends its results with a bus::Error: bus::Error,
//    or std::tuple<R..., bus::Error>, the error reply when the error is set;
//  - a handler that cannot fail returns its out-values alone: void, R, or std::tuple<R...>.
// AsBusMethod turns each into the second form, the shape bus::Method serves. All forms are
// accepted for lambdas (ExportedObject, exported.h) and member functions (TypeInfo,
// implementer.h) alike.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hardenix/bus/error.h"
#include "hardenix/bus/method.h"
#include "hardenix/dbusutil/err.h"

#pragma GCC visibility push(default)

namespace dbusutil {
namespace detail {

// The bus result that answers a call with `error` alone.
template <class R>
R ErrorResult(bus::Error error) {
  if constexpr (std::is_same_v<R, bus::Error>) {
    return error;
  } else {
    R result{};
    std::get<std::tuple_size_v<R> - 1>(result) = std::move(error);
    return result;
  }
}

// The bus result of a handler returning R, and how to get it from a call: a plain value is
// one out-argument and never an error.
template <class R>
struct BusResult {
  using type = std::tuple<R, bus::Error>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    return {fn(std::forward<A>(args)...), bus::Error{}};
  }
};
template <>
struct BusResult<void> {
  using type = bus::Error;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    fn(std::forward<A>(args)...);
    return {};
  }
};
template <>
struct BusResult<bus::Error> {
  using type = bus::Error;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    return fn(std::forward<A>(args)...);
  }
};
template <class... T>
struct BusResult<std::tuple<T...>> {
  static constexpr bool kEndsInError = std::is_same_v<
      std::tuple_element_t<(sizeof...(T) > 0 ? sizeof...(T) - 1 : 0), std::tuple<T..., void>>,
      bus::Error>;
  using type = std::conditional_t<kEndsInError, std::tuple<T...>, std::tuple<T..., bus::Error>>;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    if constexpr (kEndsInError) {
      return fn(std::forward<A>(args)...);
    } else {
      return std::tuple_cat(fn(std::forward<A>(args)...), std::tuple<bus::Error>{});
    }
  }
};

// The bus results of a handler returning Result<T>: its out-values and the error that answers
// a failure in their place.
template <class T>
struct BusResult<bus::Result<T>> {
  using type = typename BusResult<T>::type;
  template <class F, class... A>
  static type Call(F& fn, A&&... args) {
    bus::Result<T> result = fn(std::forward<A>(args)...);
    if (!result) return ErrorResult<type>(ToError(result.error()));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      auto values = [&] { return std::move(result).value(); };
      return BusResult<T>::Call(values);
    }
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
           if (!pass) return ErrorResult<typename Result::type>(pass.Refusal());
           return Result::Call(fn, std::forward<A>(args)...);
         };
}

// A guard that always lets a call run.
struct OpenGuard {
  struct Pass {
    explicit operator bool() const { return true; }
    bus::Error Refusal() const { return {}; }
  };
  Pass operator()() const { return {}; }
};

}  // namespace detail

// `fn` as a bus method with the same parameters. Each call first takes a pass from `guard`
// (a callable returning an object that converts to bool and offers Refusal()): held while `fn`
// runs, or the call is answered with the pass's Refusal() and `fn` is not run.
template <class F, class Guard = detail::OpenGuard>
auto AsBusMethod(F fn, Guard guard = {}) {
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

}  // namespace dbusutil

#pragma GCC visibility pop
