// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed method handlers.
//
// A bus method is any callable that returns a bus::Result of its out-values, or whose last
// result is a bus::Error:
//   bus::Result<void> F(args...)                   no out-arguments
//   bus::Result<Out> F(args...)                    one
//   bus::Result<std::tuple<Out1, Out2, ...>> F(args...)
//   bus::Error F(args...)                          no out-arguments
//   std::tuple<Out1, Out2, ..., bus::Error> F(args...)
// A failed Result is answered with ReplyOf(its error) (error.h).
// Parameters of type bus::Sender and const bus::Message& are filled by the dispatcher and are
// not bus arguments; every other parameter is one in-argument, decoded from the body.
// MethodInfo<F> tells at compile time whether F is a bus method and gives the signature of each
// argument; Method erases the type so that tables can hold any handler. A call of such a
// handler is read from the message straight into its parameter types and its results written
// straight into the reply (Traits<T>::Read and Write): no Variant in between but for
// parameters and results that are Variants themselves. Reading a call is bounded (codec.h:
// kMaxDecodedValues, kMaxDecodedDepth): a call past the bounds is answered
// org.freedesktop.DBus.Error.LimitsExceeded and its handler never runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardenix/bus/codec.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "hardenix/bus/traits.h"

#pragma GCC visibility push(default)

namespace bus {

// What a handler answers: the out-values, or an error reply when `error` is set.
struct Reply {
  std::vector<Variant> out;
  Error error;
};

// One call of a typed handler, from its arguments read off the message to its results.
class Invocation {
 public:
  virtual ~Invocation() = default;
  // Runs the handler (on any thread) and keeps its results; the error it answered, if any.
  virtual Error Run() = 0;
  // Writes the results of a Run that answered no error.
  virtual void WriteResults(MessageWriter& out) const = 0;
};

namespace detail {
template <class T>
struct FnSig : FnSig<decltype(&T::operator())> {};
template <class R, class... A>
struct FnSig<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnSig<R(A...)> : FnSig<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnSig<R (C::*)(A...)> : FnSig<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnSig<R (C::*)(A...) const> : FnSig<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnSig<R (C::*)(A...) noexcept> : FnSig<R (*)(A...)> {};
template <class C, class R, class... A>
struct FnSig<R (C::*)(A...) const noexcept> : FnSig<R (*)(A...)> {};

template <class T>
inline constexpr bool kIsSpecialParam =
    std::is_same_v<std::decay_t<T>, Sender> || std::is_same_v<std::decay_t<T>, Message>;

template <class R>
struct ResultShape {
  static constexpr bool kBusMethod = false;
  using Outs = std::tuple<>;
};
template <>
struct ResultShape<Error> {
  static constexpr bool kBusMethod = true;
  using Outs = std::tuple<>;
};
template <class... T>
struct ResultShape<std::tuple<T...>> {
  static constexpr bool kBusMethod =
      sizeof...(T) > 0 &&
      std::is_same_v<std::tuple_element_t<sizeof...(T) - 1, std::tuple<T...>>, Error>;
  // Every result but the last.
  using Outs = decltype([]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, std::tuple<T...>>...>{};
  }(std::make_index_sequence<(sizeof...(T) > 0 ? sizeof...(T) - 1 : 0)>{}));
};

template <>
struct ResultShape<Result<void>> {
  static constexpr bool kBusMethod = true;
  using Outs = std::tuple<>;
};
template <class T>
struct ResultShape<Result<T>> {
  static constexpr bool kBusMethod = true;
  using Outs = std::tuple<T>;
};
template <class... T>
struct ResultShape<Result<std::tuple<T...>>> {
  static constexpr bool kBusMethod = true;
  using Outs = std::tuple<T...>;
};

template <class R>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

template <class Tuple>
struct BusArgSignatures;
template <class... A>
struct BusArgSignatures<std::tuple<A...>> {
  static std::vector<std::string> Get() {
    std::vector<std::string> sigs;
    (
        [&] {
          if constexpr (!kIsSpecialParam<A>) sigs.push_back(SignatureOf<A>());
        }(),
        ...);
    return sigs;
  }
};
}  // namespace detail

// Compile-time facts about a callable or a member function pointer.
template <class F>
struct MethodInfo {
  using Sig = detail::FnSig<std::decay_t<F>>;
  using Shape = detail::ResultShape<typename Sig::Ret>;
  static constexpr bool kBusMethod = Shape::kBusMethod;
  // Signatures of the bus in-arguments (sender and message parameters skipped).
  static std::vector<std::string> InSignatures() {
    return detail::BusArgSignatures<typename Sig::Args>::Get();
  }
  // Signatures of the out-arguments (all results but the trailing Error).
  static std::vector<std::string> OutSignatures() {
    return detail::BusArgSignatures<typename Shape::Outs>::Get();
  }
};

// Where a method's calls run.
enum class RunsOn {
  // A worker thread of the connection (the default): the handler may block, on a call over
  // the bus, a lock, a slow file or a child process, and other callers are served meanwhile.
  kWorker,
  // The connection's I/O thread, as soon as the call is read: no hand-over to a worker and
  // back. Only for handlers that never block (they answer from memory or a small local file),
  // since every other caller waits while one runs. Such a handler cannot make a blocking call
  // on its connection (Connection::Call fails at once), and must not wait on a lock that
  // anyone holds while waiting for the bus (that wait would need this very thread) or while
  // doing something slow (writing a file): it tries such a lock instead. When it
  // finds that this call would block after all (its file is not a plain file, say), it answers
  // RunOnWorker() and the call runs again, from the start, on a worker.
  kIoThread,
};

// True while the calling thread runs a handler on a connection's I/O thread.
bool HandlerOnIoThread();
// The failure a handler on the I/O thread answers to hand its call over to a worker.
Err RunOnWorker();
bool IsRunOnWorker(const Error& error);

// A type-erased bus method: argument signatures plus what runs a call, either `read` (typed
// handlers, Of and Bind) or `invoke` (a handler of Variants, for values whose types are known
// at run time only). The body's signature has already been checked against InSignature() when
// either is called.
struct Method {
  bool busMethod = false;  // false: the callable does not end in bus::Error; not served
  // False when `invoke` reads only the sender and the body of the call, so the header fields
  // need not be copied for it (typed handlers read what they take themselves).
  bool takesMessage = true;
  RunsOn runsOn = RunsOn::kWorker;
  std::vector<std::string> inSignatures;
  std::vector<std::string> outSignatures;
  // Reads a call's arguments into the handler's parameters (on the thread that holds the
  // message); the call then runs on its own, and the message may go. Null when in.error() is
  // set afterwards. The Invocation refers to this Method, which must outlive it.
  std::function<std::unique_ptr<Invocation>(MessageReader& in)> read;
  // Runs a call from its snapshot (Variants). It may release what it has taken from the
  // message, so that no second copy of the arguments lives while the handler runs.
  std::function<Reply(Message&)> invoke;
  // Optional: a first look at a call, from its leading arguments only, on the I/O thread
  // before the body is decoded: an error it answers is the reply, and the handler never runs.
  // So a call whose leading arguments already refuse it (a property that does not exist)
  // costs no decoding of a large argument behind them. It must not block. Set with Screen().
  std::function<Error(MessageReader& in)> screen;

  std::string InSignature() const;
  std::string OutSignature() const;

  // Wraps any callable. Callables that are not bus methods give busMethod == false.
  template <class F>
  static Method Of(F fn);
  // Makes `check` the screen of this method: a callable ending in bus::Error whose
  // parameters are the method's leading in-arguments (a bus::Sender may stand among them).
  template <class F>
  Method& Screen(F check);
  // Wraps a member function of `object` (which must outlive the export).
  template <class C, class M>
  static Method Bind(C* object, M C::*member) {
    return Of(
        BindMember(object, member, std::type_identity<typename detail::FnSig<M C::*>::Args>{}));
  }

 private:
  template <class C, class M, class... A>
  static auto BindMember(C* object, M C::*member, std::type_identity<std::tuple<A...>>) {
    return [object, member](A... args) { return (object->*member)(std::forward<A>(args)...); };
  }
};

namespace detail {
// A call of handler F with parameters Params and results Outs (before the trailing Error).
template <class F, class Params, class Outs>
class TypedInvocation;
template <class F, class... A, class... O>
class TypedInvocation<F, std::tuple<A...>, std::tuple<O...>> final : public Invocation {
 public:
  // Reads the bus arguments in order from the body, then the parameters filled from the header
  // (a Message snapshot reads the body again from its start).
  TypedInvocation(F& fn, MessageReader& in) : fn_(fn) {
    std::apply([&](auto&... param) { (ReadArgument(in, param), ...); }, params_);
    std::apply([&](auto&... param) { (ReadFromHeader(in, param), ...); }, params_);
  }

  Error Run() override {
    auto result = std::apply(fn_, std::move(params_));
    using R = decltype(result);
    if constexpr (kIsResult<R>) {
      if (!result) return ReplyOf(result.error());
      if constexpr (!std::is_void_v<typename R::value_type>) {
        results_.emplace(std::move(result).value());
      }
      return {};
    } else if constexpr (sizeof...(O) == 0 && std::is_same_v<R, Error>) {
      return result;
    } else {
      Error error = std::move(std::get<sizeof...(O)>(result));
      if (!error) {
        results_.emplace([&]<size_t... I>(std::index_sequence<I...>) {
          return std::tuple<O...>(std::move(std::get<I>(result))...);
        }(std::index_sequence_for<O...>{}));
      }
      return error;
    }
  }

  void WriteResults(MessageWriter& out) const override {
    if (results_) std::apply([&](const O&... value) { (Encode(out, value), ...); }, *results_);
  }

 private:
  template <class P>
  static void ReadArgument(MessageReader& in, P& param) {
    if constexpr (!kIsSpecialParam<P>) Decode(in, param);
  }
  template <class P>
  static void ReadFromHeader(MessageReader& in, P& param) {
    if constexpr (std::is_same_v<P, Sender>) {
      param.name = in.Sender();
    } else if constexpr (std::is_same_v<P, Message>) {
      in.Snapshot(param);
    }
  }

  F& fn_;
  std::tuple<std::decay_t<A>...> params_;
  std::optional<std::tuple<O...>> results_;
};
}  // namespace detail

template <class F>
Method& Method::Screen(F check) {
  using Info = MethodInfo<F>;
  static_assert(std::is_same_v<typename Info::Sig::Ret, Error>,
                "a screen takes leading arguments and answers a bus::Error");
  using Look = detail::TypedInvocation<F, typename Info::Sig::Args, std::tuple<>>;
  screen = [check = std::move(check)](MessageReader& in) mutable {
    Look look(check, in);
    return in.error() < 0 ? Error{} : look.Run();
  };
  return *this;
}

template <class F>
Method Method::Of(F fn) {
  using Info = MethodInfo<F>;
  Method m;
  m.busMethod = Info::kBusMethod;
  m.inSignatures = Info::InSignatures();
  m.outSignatures = Info::OutSignatures();
  if constexpr (Info::kBusMethod) {
    using Call = detail::TypedInvocation<F, typename Info::Sig::Args, typename Info::Shape::Outs>;
    m.read = [fn = std::move(fn)](MessageReader& in) mutable -> std::unique_ptr<Invocation> {
      auto call = std::make_unique<Call>(fn, in);
      if (in.error() < 0) return nullptr;
      return call;
    };
  }
  return m;
}

}  // namespace bus

#pragma GCC visibility pop
