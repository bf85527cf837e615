// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed method handlers.
//
// A bus method is any callable whose last result is a bus::Error:
//   bus::Error F(args...)                          no out-arguments
//   std::tuple<Out1, Out2, ..., bus::Error> F(args...)
// Parameters of type bus::Sender and const bus::Message& are filled by the dispatcher and are
// not bus arguments; every other parameter is one in-argument, decoded from the body.
// MethodInfo<F> tells at compile time whether F is a bus method and gives the signature of each
// argument; Method erases the type so that tables can hold any handler.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "hardenix/bus/traits.h"

namespace bus {

// What a handler answers: the out-values, or an error reply when `error` is set.
struct Reply {
  std::vector<Variant> out;
  Error error;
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
// The answer of a handler on the I/O thread that hands its call over to a worker.
Error RunOnWorker();
bool IsRunOnWorker(const Error& error);

// A type-erased bus method: argument signatures plus the function that runs a call.
// `invoke` gets the whole call; the body's signature has already been checked against
// InSignature(), so decoding cannot fail there.
struct Method {
  bool busMethod = false;  // false: the callable does not end in bus::Error; not served
  // False when `invoke` reads only the sender and the body of the call, so the header fields
  // need not be copied for it.
  bool takesMessage = true;
  RunsOn runsOn = RunsOn::kWorker;
  std::vector<std::string> inSignatures;
  std::vector<std::string> outSignatures;
  // Runs a call. It may release what it has taken from the message (the arguments once decoded
  // into the handler's parameters), so that no second copy of them lives while the handler runs.
  std::function<Reply(Message&)> invoke;

  std::string InSignature() const;
  std::string OutSignature() const;

  // Wraps any callable. Callables that are not bus methods give busMethod == false.
  template <class F>
  static Method Of(F fn);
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
// Fills the parameters of a handler from a call: special params from the header, others in
// order from the body.
template <class... A>
std::tuple<std::decay_t<A>...> DecodeArgs(const Message& m, std::tuple<A...>*) {
  std::tuple<std::decay_t<A>...> args;
  size_t next = 0;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& slot = std::get<I>(args);
          using P = std::decay_t<decltype(slot)>;
          if constexpr (std::is_same_v<P, Sender>) {
            slot.name = m.sender;
          } else if constexpr (std::is_same_v<P, Message>) {
            slot = m;
          } else {
            if (next < m.body.size()) FromVariant(m.body[next], slot);
            ++next;
          }
        }(),
        ...);
  }
  (std::index_sequence_for<A...>{});
  return args;
}

template <class... A>
constexpr bool TakesMessage(std::tuple<A...>*) {
  return (std::is_same_v<std::decay_t<A>, Message> || ...);
}

template <class Outs, class R>
Reply MakeReply(R&& result) {
  Reply reply;
  if constexpr (std::is_same_v<std::decay_t<R>, Error>) {
    reply.error = std::forward<R>(result);
  } else {
    constexpr size_t n = std::tuple_size_v<std::decay_t<R>>;
    reply.error = std::move(std::get<n - 1>(result));
    if (!reply.error) {
      [&]<size_t... I>(std::index_sequence<I...>) {
        (reply.out.push_back(ToVariant(std::get<I>(result))), ...);
      }
      (std::make_index_sequence<n - 1>{});
    }
  }
  return reply;
}
}  // namespace detail

template <class F>
Method Method::Of(F fn) {
  using Info = MethodInfo<F>;
  Method m;
  m.busMethod = Info::kBusMethod;
  m.inSignatures = Info::InSignatures();
  m.outSignatures = Info::OutSignatures();
  m.takesMessage = detail::TakesMessage(static_cast<typename Info::Sig::Args*>(nullptr));
  if constexpr (Info::kBusMethod) {
    m.invoke = [fn = std::move(fn)](Message& msg) mutable -> Reply {
      using Args = typename Info::Sig::Args;
      auto args = detail::DecodeArgs(msg, static_cast<Args*>(nullptr));
      msg.body.clear();
      return detail::MakeReply<typename Info::Shape::Outs>(std::apply(fn, std::move(args)));
    };
  }
  return m;
}

}  // namespace bus
