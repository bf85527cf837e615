// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed method handlers.
//
// A bus method is any callable that returns a bus::Result of its out-values:
//   bus::Result<void> F(args...)                   no out-arguments
//   bus::Result<Out> F(args...)                    one
//   bus::Result<std::tuple<Out1, Out2, ...>> F(args...)
// so one out-argument that is itself a std::tuple (a D-Bus struct) is a tuple of one:
// bus::Result<std::tuple<std::tuple<...>>>.
// A failed Result is answered with the error reply its Error stands for: its name() and
// body() (error.h).
// Parameters of type bus::Sender, bus::MayWait and const bus::Message& are filled by the
// dispatcher and are not bus arguments; every other parameter is one in-argument, decoded from
// the body. A handler that takes bus::MayWait returns one of the results above in a
// std::optional: tried first on the I/O thread with MayWait::kNo, it answers std::nullopt when
// the call would have to wait, and the call then runs on a worker with kYes (message.h).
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

namespace hardenix::bus {

// What a handler of Variants answers: the out-values, or the error that answers the call.
using Reply = Result<std::vector<Variant>>;

// One call of a typed handler, from its arguments read off the message to its results.
class Invocation {
 public:
  virtual ~Invocation() = default;
  // Runs the handler (on any thread) and keeps its results; the error it answered, if any.
  virtual Result<void> Run() = 0;
  // Writes the results of a Run that answered no error.
  virtual void WriteResults(MessageWriter& out) const = 0;

  // Tells a handler that takes bus::MayWait, before Run, that it may not wait.
  void ForbidWaiting() { mayWait_ = MayWait::kNo; }
  // True after a Run in which the handler, told that it may not wait, answered that the call
  // would have to: nothing is to be sent, and the call runs again on a worker.
  bool WouldWait() const { return wouldWait_; }

 protected:
  MayWait mayWait_ = MayWait::kYes;
  bool wouldWait_ = false;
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
    std::is_same_v<std::decay_t<T>, Sender> || std::is_same_v<std::decay_t<T>, MayWait> ||
    std::is_same_v<std::decay_t<T>, Message>;

template <class Args>
inline constexpr bool kTakesMayWait = false;
template <class... A>
inline constexpr bool kTakesMayWait<std::tuple<A...>> = (std::is_same_v<std::decay_t<A>, MayWait> ||
                                                         ...);

template <class R>
inline constexpr bool kIsOptional = false;
template <class R>
inline constexpr bool kIsOptional<std::optional<R>> = true;

template <class R>
struct ResultShape {
  static constexpr bool kBusMethod = false;
  using Outs = std::tuple<>;
};
// The answer of a handler that takes MayWait: std::nullopt, or one of the results here.
template <class R>
struct ResultShape<std::optional<R>> : ResultShape<R> {};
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
  // Signatures of the out-arguments (the values of the Result).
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
  // back. For handlers that never block (they answer from memory), since every other caller
  // waits while one runs, and for those that take bus::MayWait, which run there first and
  // answer only when they can without waiting. Such a handler cannot make a blocking call on
  // its connection (Connection::Call fails at once), and must not wait on a lock that anyone
  // holds while waiting for the bus (that wait would need this very thread) or while doing
  // something slow (writing a file): it tries such a lock instead.
  kIoThread,
};

// A type-erased bus method: argument signatures plus what runs a call, either `read` (typed
// handlers, Of and Bind) or `invoke` (a handler of Variants, for values whose types are known
// at run time only). The body's signature has already been checked against InSignature() when
// either is called.
struct Method {
  bool busMethod = false;  // false: the callable does not return a bus::Result; not served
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
  std::function<Result<void>(MessageReader& in)> screen;

  std::string InSignature() const;
  std::string OutSignature() const;

  // Wraps any callable. Callables that are not bus methods give busMethod == false.
  template <class F>
  static Method Of(F fn);
  // Makes `check` the screen of this method: a callable returning bus::Result<void> whose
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
// A call of handler F with parameters Params and results Outs (the values of its Result).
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

  Result<void> Run() override {
    std::apply([&](auto&... param) { (TellMayWait(param), ...); }, params_);
    auto answer = std::apply(fn_, std::move(params_));
    if constexpr (kIsOptional<decltype(answer)>) {
      if (answer) return Answer(std::move(*answer));
      if (mayWait_ == MayWait::kYes) return Error::Failed(kDeclinedText);
      wouldWait_ = true;
      return {};
    } else {
      return Answer(std::move(answer));
    }
  }

  void WriteResults(MessageWriter& out) const override {
    if (results_) std::apply([&](const O&... value) { (Encode(out, value), ...); }, *results_);
  }

 private:
  static constexpr char kDeclinedText[] = "The method gave no answer although it may wait.";

  template <class P>
  void TellMayWait(P& param) {
    if constexpr (std::is_same_v<P, MayWait>) param = mayWait_;
  }

  template <class R>
  Result<void> Answer(R result) {
    if (!result) return std::move(result).error();
    if constexpr (!std::is_void_v<typename R::value_type>) {
      results_.emplace(std::move(result).value());
    }
    return {};
  }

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
  static_assert(std::is_same_v<typename Info::Sig::Ret, Result<void>>,
                "a screen takes leading arguments and answers a bus::Result<void>");
  using Look = detail::TypedInvocation<F, typename Info::Sig::Args, std::tuple<>>;
  screen = [check = std::move(check)](MessageReader& in) mutable {
    Look look(check, in);
    return in.error() < 0 ? Result<void>() : look.Run();
  };
  return *this;
}

template <class F>
Method Method::Of(F fn) {
  using Info = MethodInfo<F>;
  constexpr bool kTriesFirst = detail::kTakesMayWait<typename Info::Sig::Args>;
  static_assert(kTriesFirst == detail::kIsOptional<typename Info::Sig::Ret>,
                "a handler takes bus::MayWait exactly when it may answer std::nullopt");
  Method m;
  m.busMethod = Info::kBusMethod;
  if constexpr (kTriesFirst) m.runsOn = RunsOn::kIoThread;
  m.inSignatures = Info::InSignatures();
  m.outSignatures = Info::OutSignatures();
  if constexpr (Info::kBusMethod) {
    using Call = detail::TypedInvocation<F, typename Info::Sig::Args, typename Info::Shape::Outs>;
    m.read = [fn = std::move(fn)](MessageReader& in) mutable -> std::unique_ptr<Invocation> {
      std::unique_ptr<Invocation> call(new Call(fn, in));
      if (in.error() < 0) return nullptr;
      return call;
    };
  }
  return m;
}

}  // namespace hardenix::bus

#pragma GCC visibility pop
