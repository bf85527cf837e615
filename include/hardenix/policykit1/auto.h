// SPDX-License-Identifier: LGPL-2.1-or-later
// Client of the polkit authority: org.freedesktop.PolicyKit1 at
// /org/freedesktop/PolicyKit1/Authority, interface org.freedesktop.PolicyKit1.Authority.
//
// Every method of the interface is offered in three forms, all driven by one table of
// AuthorityMethod types below:
//   GoX(flags, queue, args...)   starts the call and returns the pending call at once;
//   StoreX(call)                 reads a completed call (methods with results only);
//   X(flags, args...)            starts the call and waits for it.
// A method with results returns them in a bus::Result, one without an optional error.
//
//   auto authority = policykit1::MakeAuthority(conn);
//   auto result = authority->CheckAuthorization(0, subject, "org.example.act", {}, 1, "");
//   bool allowed = result && result->IsAuthorized;
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/traits.h"
#include "hardenix/policykit1/manual.h"
#include "hardenix/proxy/object.h"
#include "hardenix/proxy/prop.h"
#include "hardenix/proxy/rule_counter.h"
#include "hardenix/proxy/signal_loop.h"

#pragma GCC visibility push(default)

namespace hardenix {
namespace policykit1 {

// The bus name and the interface name differ only by the trailing ".Authority". A bus name says
// which process gets the message and an interface name says which group of members is meant, so
// the two constants cannot stand in for each other.
inline constexpr char kServiceName[] = "org.freedesktop.PolicyKit1";
inline constexpr char kObjectPath[] = "/org/freedesktop/PolicyKit1/Authority";
// Start joins this name and the member into one string, Blocking passes it as a separate argument,
// and InterfaceName returns it. All three must name the same interface, so it is kept in one
// place.
inline constexpr char kInterfaceName[] = "org.freedesktop.PolicyKit1.Authority";

using StringMap = std::map<std::string, std::string>;
using VariantMap = std::map<std::string, bus::Variant>;
using QueuePtr = std::shared_ptr<proxy::CallQueue>;
using proxy::Flags;

// A string-to-string dictionary on the wire (a{ss}) whose values are held as Variants "s".
struct StringVariantMap : VariantMap {};

}  // namespace policykit1

// StringVariantMap travels as a{ss}.
template <>
struct bus::Traits<policykit1::StringVariantMap> {
  // The signature is borrowed from the plain string map, so the type is sent as a{ss} although its
  // values are Variants in memory. This works because StringVariantMap is a struct of its own: an
  // alias of VariantMap would be the same type and could not have separate traits. The
  // specialization also has to stand before the first use that would instantiate the traits, hence
  // its place above the structs that hold such a map.
  static constexpr auto signature = Traits<std::map<std::string, std::string>>::signature;
  static Variant ToVariant(const policykit1::StringVariantMap& m);
  // Failure is reported through the return value, so a caller must test it before relying on
  // `out`.
  static bool FromVariant(const Variant& v, policykit1::StringVariantMap& out);
};

namespace policykit1 {

// The authority's implicit authorizations (not authorized, authentication required, ...).
using ImplicitAuthorization = uint32_t;

// An identity answered to an authentication request. D-Bus type (sa{sv}).
struct Identity {
  std::string kind;
  VariantMap details;

  // D-Bus structs carry no field names, only values in order, so the order of this tuple is the
  // wire format. The string followed by the variant map gives (sa{sv}); swapping the two entries
  // would give (a{sv}s), a different type.
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("Kind", &Identity::kind),
                           bus::Field("Details", &Identity::details));
  }
};

// The answer of a check. D-Bus type (bba{ss}).
struct AuthorizationResult {
  // Both flags start as false, so a result that was never filled in reads as a refusal, not as a
  // grant.
  bool isAuthorized = false;
  bool isChallenge = false;  // would be granted after authentication
  // A StringVariantMap and not a VariantMap, because the last part of the reply is a{ss}. Readers
  // get each value as a Variant that holds a string, unlike the details sent with the request,
  // which are a plain StringMap.
  StringVariantMap details;

  // The first two entries are both booleans. Exchanging them would leave the signature (bba{ss})
  // unchanged, so no type check would notice, yet a mere challenge would then be read as a granted
  // authorization.
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("IsAuthorized", &AuthorizationResult::isAuthorized),
                           bus::Field("IsChallenge", &AuthorizationResult::isChallenge),
                           bus::Field("Details", &AuthorizationResult::details));
  }
};

// One action the authority knows. D-Bus type (ssssssuuua{ss}): the authority sends the
// action's annotations after the three implicit authorizations.
struct ActionDescription {
  std::string actionId;
  std::string description;
  std::string message;
  std::string vendorName;
  std::string vendorUrl;
  std::string iconName;
  // The three values are plain uint32_t numbers with no range check here, so a number the caller
  // does not know is still representable. Code that switches on them needs a default branch.
  ImplicitAuthorization implicitAny = 0;
  ImplicitAuthorization implicitInactive = 0;
  ImplicitAuthorization implicitActive = 0;
  // The annotations complete the reply type. Without this member the struct would describe
  // (ssssssuuu), which does not match the (ssssssuuua{ss}) that the authority sends.
  StringMap annotations;

  // Ten entries in wire order: six strings, three uint32 values and one string map. A type check
  // can catch a move across those groups but not within one. For example, exchanging Description
  // and Message still gives ssssss and would only show up as wrong text.
  static constexpr auto BusFields() {
    using A = ActionDescription;
    return std::make_tuple(
        bus::Field("ActionId", &A::actionId), bus::Field("Description", &A::description),
        bus::Field("Message", &A::message), bus::Field("VendorName", &A::vendorName),
        bus::Field("VendorURL", &A::vendorUrl), bus::Field("IconName", &A::iconName),
        bus::Field("ImplicitAny", &A::implicitAny),
        bus::Field("ImplicitInactive", &A::implicitInactive),
        bus::Field("ImplicitActive", &A::implicitActive),
        bus::Field("Annotations", &A::annotations));
  }
};

// One temporary authorization. D-Bus type (ss(sa{sv})tt).
struct TemporaryAuthorization {
  // This is the value to pass to RevokeTemporaryAuthorizationById when only this one authorization
  // is to be withdrawn.
  std::string id;
  std::string actionId;
  // The same type that the calls take as their subject argument, so the subject of a listed entry
  // can be handed straight back, for example to RevokeTemporaryAuthorizations.
  policykit1::Subject subject;
  // Both times are kept as the numbers received; nothing in this struct converts them or checks
  // that the first is the smaller.
  uint64_t timeObtained = 0;
  uint64_t timeExpires = 0;

  // Two pairs of neighbours share a type here: the two strings and the two 64-bit times. Their
  // order must be kept by hand, since (ss(sa{sv})tt) stays the same when either pair is exchanged.
  static constexpr auto BusFields() {
    using T = TemporaryAuthorization;
    return std::make_tuple(bus::Field("Id", &T::id), bus::Field("ActionId", &T::actionId),
                           bus::Field("Subject", &T::subject),
                           bus::Field("TimeObtained", &T::timeObtained),
                           bus::Field("TimeExpires", &T::timeExpires));
  }
};

// How one method of the interface is called: its member name, its result (void for none)
// and its argument types in call order.
template <bus::FixedString Member, class Out, class... In>
struct AuthorityMethod {
  // What the blocking form returns: the results or the error, or only an error.
  using Result = bus::Result<Out>;

  // The argument types come from the struct's own parameter list and are not deduced from the
  // call. A literal passed for a std::string or an int passed for a uint32_t is therefore
  // converted first, and the argument types are those declared for the method. `obj` is used
  // without a null check and is not owned.
  static proxy::PendingCall Start(proxy::ObjectProxy* obj, Flags flags, QueuePtr done,
                                  const In&... in) {
    // StartCall takes the interface and member as one dotted name, such as
    // "org.freedesktop.PolicyKit1.Authority.EnumerateActions". The explicit std::string is needed
    // because a char array and a literal cannot be added. `done` is moved, which hands on this
    // function's reference to the queue without another count update.
    return obj->StartCall(std::string(kInterfaceName) + "." + Member.str(), flags, std::move(done),
                          in...);
  }

  // Only for methods with results.
  static Result Store(const proxy::Call& call) { return proxy::ResultsOf<Out>(call); }

  // Makes the call through CallMethod directly and does not combine Start and Store, so a change
  // to one path does not reach the other. Here the interface and the member are separate
  // arguments, not one dotted name.
  static Result Blocking(proxy::ObjectProxy* obj, Flags flags, const In&... in) {
    // The test is made at compile time and only the chosen branch is instantiated for a given Out.
    // CancelCheckAuthorizationMethod has a void result and takes the first branch;
    // EnumerateActionsMethod takes the second, which names the type to decode.
    if constexpr (std::is_void_v<Out>) {
      return obj->CallMethod({.flags = flags}, kInterfaceName, Member.str(), in...);
    } else {
      // The explicit template argument selects the type the reply is decoded into; it cannot be
      // deduced from the arguments, which describe only the request.
      return obj->CallMethod<Out>({.flags = flags}, kInterfaceName, Member.str(), in...);
    }
  }
};

// The methods of org.freedesktop.PolicyKit1.Authority.
using EnumerateActionsMethod =
    AuthorityMethod<"EnumerateActions", std::vector<ActionDescription>, std::string>;
using CheckAuthorizationMethod = AuthorityMethod<"CheckAuthorization", AuthorizationResult, Subject,
                                                 std::string, StringMap, uint32_t, std::string>;
using CancelCheckAuthorizationMethod =
    AuthorityMethod<"CancelCheckAuthorization", void, std::string>;
using RegisterAuthenticationAgentMethod =
    AuthorityMethod<"RegisterAuthenticationAgent", void, Subject, std::string, std::string>;
using RegisterAuthenticationAgentWithOptionsMethod =
    AuthorityMethod<"RegisterAuthenticationAgentWithOptions", void, Subject, std::string,
                    std::string, VariantMap>;
using UnregisterAuthenticationAgentMethod =
    AuthorityMethod<"UnregisterAuthenticationAgent", void, Subject, std::string>;
using AuthenticationAgentResponseMethod =
    AuthorityMethod<"AuthenticationAgentResponse", void, std::string, Identity>;
using AuthenticationAgentResponse2Method =
    AuthorityMethod<"AuthenticationAgentResponse2", void, uint32_t, std::string, Identity>;
using EnumerateTemporaryAuthorizationsMethod =
    AuthorityMethod<"EnumerateTemporaryAuthorizations", std::vector<TemporaryAuthorization>,
                    Subject>;
using RevokeTemporaryAuthorizationsMethod =
    AuthorityMethod<"RevokeTemporaryAuthorizations", void, Subject>;
using RevokeTemporaryAuthorizationByIdMethod =
    AuthorityMethod<"RevokeTemporaryAuthorizationById", void, std::string>;

using ActionsResult = EnumerateActionsMethod::Result;
using CheckResult = CheckAuthorizationMethod::Result;
using TemporaryResult = EnumerateTemporaryAuthorizationsMethod::Result;

// What the client offers its users.
class Authority {
 public:
  // Virtual so that a client held as std::unique_ptr<Authority> is destroyed completely, including
  // its proxy base.
  virtual ~Authority() = default;

  // The cookie identifies the authentication request being answered; an agent returns the one it
  // got from the authority with that request.
  virtual bus::Result<void> AuthenticationAgentResponse(Flags flags, const std::string& cookie,
                                                        const Identity& identity) = 0;
  // Here the uid comes before the cookie, matching the argument order of
  // AuthenticationAgentResponse2Method. It is an addition in front, not at the end, of the older
  // call's arguments.
  virtual bus::Result<void> AuthenticationAgentResponse2(Flags flags, uint32_t uid,
                                                         const std::string& cookie,
                                                         const Identity& identity) = 0;
  // The caller receives and owns a property object, not the value itself. The same holds for the
  // two string properties that follow.
  virtual std::unique_ptr<proxy::PropUint32> BackendFeatures() = 0;
  virtual std::unique_ptr<proxy::PropString> BackendName() = 0;
  virtual std::unique_ptr<proxy::PropString> BackendVersion() = 0;
  // The id has to equal the one given to the check that is to be cancelled. A blocking
  // CheckAuthorization occupies its thread until it returns, so the cancel must come from another
  // thread, or the check must be started with its Go form.
  virtual bus::Result<void> CancelCheckAuthorization(Flags flags,
                                                     const std::string& cancellationId) = 0;
  // `flags` steers the call in the proxy and is not among the method's arguments, while
  // `checkFlags` is sent to the authority as the fourth argument. A successful Result means only
  // that the check was answered: a refusal is also a success, with isAuthorized false, so both
  // have to be tested.
  virtual CheckResult CheckAuthorization(Flags flags, const Subject& subject,
                                         const std::string& actionId, const StringMap& details,
                                         uint32_t checkFlags,
                                         const std::string& cancellationId) = 0;
  // The interface's signal Changed, which has no arguments.
  virtual bus::Result<proxy::SignalHandlerId> ConnectChanged(std::function<void()> callback) = 0;
  // PropertiesChanged belongs to the standard org.freedesktop.DBus.Properties interface and not to
  // the authority's own. The returned id is what RemoveHandler takes.
  virtual bus::Result<proxy::SignalHandlerId> ConnectPropertiesChanged(
      proxy::PropertiesChangedCallback callback) = 0;
  virtual ActionsResult EnumerateActions(Flags flags, const std::string& locale) = 0;
  virtual TemporaryResult EnumerateTemporaryAuthorizations(Flags flags, const Subject& subject) = 0;
  // This method has no results, so it has no Store form.
  virtual proxy::PendingCall GoAuthenticationAgentResponse(Flags flags, QueuePtr done,
                                                           const std::string& cookie,
                                                           const Identity& identity) = 0;
  virtual proxy::PendingCall GoAuthenticationAgentResponse2(Flags flags, QueuePtr done,
                                                            uint32_t uid, const std::string& cookie,
                                                            const Identity& identity) = 0;
  virtual proxy::PendingCall GoCancelCheckAuthorization(Flags flags, QueuePtr done,
                                                        const std::string& cancellationId) = 0;
  // The reply is read with StoreCheckAuthorization once the call has completed. A pending call
  // does not carry its result type, so the compiler cannot catch a call given to the Store form of
  // another method.
  virtual proxy::PendingCall GoCheckAuthorization(Flags flags, QueuePtr done,
                                                  const Subject& subject,
                                                  const std::string& actionId,
                                                  const StringMap& details, uint32_t checkFlags,
                                                  const std::string& cancellationId) = 0;
  virtual proxy::PendingCall GoEnumerateActions(Flags flags, QueuePtr done,
                                                const std::string& locale) = 0;
  virtual proxy::PendingCall GoEnumerateTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                                const Subject& subject) = 0;
  virtual proxy::PendingCall GoRegisterAuthenticationAgent(Flags flags, QueuePtr done,
                                                           const Subject& subject,
                                                           const std::string& locale,
                                                           const std::string& objectPath) = 0;
  // Differs from the plain registration by one more argument at the end, a dictionary sent as
  // a{sv}. It is a separate bus method, not an overload, so the member name changes too.
  virtual proxy::PendingCall GoRegisterAuthenticationAgentWithOptions(
      Flags flags, QueuePtr done, const Subject& subject, const std::string& locale,
      const std::string& objectPath, const VariantMap& options) = 0;
  virtual proxy::PendingCall GoRevokeTemporaryAuthorizationById(Flags flags, QueuePtr done,
                                                                const std::string& id) = 0;
  virtual proxy::PendingCall GoRevokeTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                             const Subject& subject) = 0;
  virtual proxy::PendingCall GoUnregisterAuthenticationAgent(Flags flags, QueuePtr done,
                                                             const Subject& subject,
                                                             const std::string& objectPath) = 0;
  virtual void AttachSignalLoop(std::shared_ptr<proxy::SignalLoop> loop, bool ruleAuto) = 0;
  // Returned by reference, so copy the string if it has to outlive the client.
  virtual const std::string& ObjectPath() = 0;
  virtual bus::Result<void> RegisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                        const std::string& locale,
                                                        const std::string& objectPath) = 0;
  virtual bus::Result<void> RegisterAuthenticationAgentWithOptions(Flags flags,
                                                                   const Subject& subject,
                                                                   const std::string& locale,
                                                                   const std::string& objectPath,
                                                                   const VariantMap& options) = 0;
  virtual void RemoveAllHandlers() = 0;
  // Takes an id from ConnectChanged or ConnectPropertiesChanged; RemoveAllHandlers needs none.
  virtual void RemoveHandler(proxy::SignalHandlerId id) = 0;
  // Withdraws one authorization by its TemporaryAuthorization::id, where
  // RevokeTemporaryAuthorizations works on a whole subject.
  virtual bus::Result<void> RevokeTemporaryAuthorizationById(Flags flags,
                                                             const std::string& id) = 0;
  virtual bus::Result<void> RevokeTemporaryAuthorizations(Flags flags, const Subject& subject) = 0;
  virtual const std::string& ServiceName() = 0;
  // The subject and object path should be those used at registration, since they tell the
  // authority which agent is meant.
  virtual bus::Result<void> UnregisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                          const std::string& objectPath) = 0;
};

// The interface part: every generated operation, in terms of Proxy and
// InterfaceName.
class AuthorityInterface : public Authority, public proxy::InterfaceProxy {
 public:
  // Builds a new string from the constant on each call, so the result does not depend on the
  // lifetime of the client.
  std::string InterfaceName() const override { return kInterfaceName; }

  // From here on the declarations mirror Authority. A change to a method's arguments has to be
  // made in its AuthorityMethod alias, in Authority and here; `override` makes the compiler reject
  // a declaration that no longer matches the base, but it does not compare either with the alias.
  bus::Result<void> AuthenticationAgentResponse(Flags flags, const std::string& cookie,
                                                const Identity& identity) override;
  bus::Result<void> AuthenticationAgentResponse2(Flags flags, uint32_t uid,
                                                 const std::string& cookie,
                                                 const Identity& identity) override;
  std::unique_ptr<proxy::PropUint32> BackendFeatures() override;
  std::unique_ptr<proxy::PropString> BackendName() override;
  std::unique_ptr<proxy::PropString> BackendVersion() override;
  bus::Result<void> CancelCheckAuthorization(Flags flags,
                                             const std::string& cancellationId) override;
  CheckResult CheckAuthorization(Flags flags, const Subject& subject, const std::string& actionId,
                                 const StringMap& details, uint32_t checkFlags,
                                 const std::string& cancellationId) override;
  bus::Result<proxy::SignalHandlerId> ConnectChanged(std::function<void()> callback) override;
  bus::Result<proxy::SignalHandlerId> ConnectPropertiesChanged(
      proxy::PropertiesChangedCallback callback) override;
  ActionsResult EnumerateActions(Flags flags, const std::string& locale) override;
  TemporaryResult EnumerateTemporaryAuthorizations(Flags flags, const Subject& subject) override;
  proxy::PendingCall GoAuthenticationAgentResponse(Flags flags, QueuePtr done,
                                                   const std::string& cookie,
                                                   const Identity& identity) override;
  proxy::PendingCall GoAuthenticationAgentResponse2(Flags flags, QueuePtr done, uint32_t uid,
                                                    const std::string& cookie,
                                                    const Identity& identity) override;
  proxy::PendingCall GoCancelCheckAuthorization(Flags flags, QueuePtr done,
                                                const std::string& cancellationId) override;
  // The order after `done` is that of CheckAuthorizationMethod: subject, action, details, check
  // flags, cancellation id. The two strings are separated by other types, so exchanging only those
  // two still compiles and must be watched for.
  proxy::PendingCall GoCheckAuthorization(Flags flags, QueuePtr done, const Subject& subject,
                                          const std::string& actionId, const StringMap& details,
                                          uint32_t checkFlags,
                                          const std::string& cancellationId) override;
  proxy::PendingCall GoEnumerateActions(Flags flags, QueuePtr done,
                                        const std::string& locale) override;
  proxy::PendingCall GoEnumerateTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                        const Subject& subject) override;
  proxy::PendingCall GoRegisterAuthenticationAgent(Flags flags, QueuePtr done,
                                                   const Subject& subject,
                                                   const std::string& locale,
                                                   const std::string& objectPath) override;
  proxy::PendingCall GoRegisterAuthenticationAgentWithOptions(Flags flags, QueuePtr done,
                                                              const Subject& subject,
                                                              const std::string& locale,
                                                              const std::string& objectPath,
                                                              const VariantMap& options) override;
  proxy::PendingCall GoRevokeTemporaryAuthorizationById(Flags flags, QueuePtr done,
                                                        const std::string& id) override;
  proxy::PendingCall GoRevokeTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                     const Subject& subject) override;
  proxy::PendingCall GoUnregisterAuthenticationAgent(Flags flags, QueuePtr done,
                                                     const Subject& subject,
                                                     const std::string& objectPath) override;
  void AttachSignalLoop(std::shared_ptr<proxy::SignalLoop> loop, bool ruleAuto) override;
  const std::string& ObjectPath() override;
  bus::Result<void> RegisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                const std::string& locale,
                                                const std::string& objectPath) override;
  bus::Result<void> RegisterAuthenticationAgentWithOptions(Flags flags, const Subject& subject,
                                                           const std::string& locale,
                                                           const std::string& objectPath,
                                                           const VariantMap& options) override;
  void RemoveAllHandlers() override;
  void RemoveHandler(proxy::SignalHandlerId id) override;
  bus::Result<void> RevokeTemporaryAuthorizationById(Flags flags, const std::string& id) override;
  bus::Result<void> RevokeTemporaryAuthorizations(Flags flags, const Subject& subject) override;
  const std::string& ServiceName() override;
  bus::Result<void> UnregisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                  const std::string& objectPath) override;

  // Store forms of the methods with results.
  static ActionsResult StoreEnumerateActions(const proxy::Call& call);
  // Static and absent from Authority, so it needs no client object but has to be named through
  // AuthorityInterface or a class derived from it. It only reads the given call, which must
  // already be complete.
  static CheckResult StoreCheckAuthorization(const proxy::Call& call);
  // An error and an empty list are different outcomes: the first is a Result without a value, the
  // second a Result holding an empty vector.
  static TemporaryResult StoreEnumerateTemporaryAuthorizations(const proxy::Call& call);
};

// The concrete client: the proxy base together with the interface part.
class AuthorityObject : public proxy::ObjectProxy, public AuthorityInterface {
 public:
  // AuthorityInterface is not derived from ObjectProxy, so it reaches the proxy through this
  // virtual function; here both are bases of one object and `this` converts directly. The pointer
  // is not owned and ends with the object. The using lines below make a call such as
  // object.ObjectPath() resolve to the AuthorityInterface version even where the other base has a
  // function of the same name.
  proxy::ObjectProxy* Proxy() override { return this; }
  using AuthorityInterface::AttachSignalLoop;
  using AuthorityInterface::ConnectPropertiesChanged;
  using AuthorityInterface::ObjectPath;
  using AuthorityInterface::RemoveAllHandlers;
  using AuthorityInterface::RemoveHandler;
  using AuthorityInterface::ServiceName;
};

// A client of the authority on `conn`. Sends nothing.
std::unique_ptr<AuthorityObject> MakeAuthority(std::shared_ptr<bus::Connection> conn);

}  // namespace policykit1
}  // namespace hardenix

#pragma GCC visibility pop
