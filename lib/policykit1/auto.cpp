// SPDX-License-Identifier: LGPL-2.1-or-later
// The authority client's operations: each one hands its arguments to the method's
// AuthorityMethod entry on this client's proxy base.
#include "hardenix/policykit1/auto.h"

#include "hardenix/proxy/signal_loop.h"

namespace hardenix::bus {

// Forwards typed authority operations to a D-Bus proxy and converts the string-keyed variant map
// some of them use. MakeAuthority creates the client object and attaches it to a connection, and
// every later operation reaches the bus through Proxy(). Each remote method has a Go form, which
// passes a completion queue to Start and returns a PendingCall, and a plain form that goes through
// Blocking. The three operations that return data also have a Store form, which takes the result
// out of a Call. Nothing is cached here, so the only state is what the proxy holds.
Variant Traits<policykit1::StringVariantMap>::ToVariant(const policykit1::StringVariantMap& m) {
  std::map<std::string, std::string> strings;
  // The map travels as strings only, so each value is reduced to its text. A value whose scalar is
  // not a std::string keeps its key but gets an empty text: {a: String("x"), b: Uint32(5)} becomes
  // {a: "x", b: ""}. Object paths and signatures also hold a std::string and pass through as text.
  for (const auto& [key, value] : m) {
    const std::string* text = value.get<std::string>();
    strings[key] = text ? *text : std::string();
  }
  // The qualification is needed: inside this member an unqualified ToVariant would find the member
  // itself, which does not accept a map of plain strings.
  return bus::ToVariant(strings);
}

// Reverse of ToVariant, going through the same map of strings. The round trip keeps the text but
// not the type: Path("/a") comes back as String("/a"), with signature "s" instead of "o", so the
// two do not compare equal.
bool Traits<policykit1::StringVariantMap>::FromVariant(const Variant& v,
                                                       policykit1::StringVariantMap& out) {
  std::map<std::string, std::string> strings;
  // Decoding goes into a local map first, so a mismatch returns false with the caller's map
  // untouched.
  if (!bus::FromVariant(v, strings)) return false;
  // Without this, keys already in the caller's map but absent from the message would survive.
  out.clear();
  for (auto& [key, value] : strings) out[key] = Variant::String(std::move(value));
  return true;
}

}  // namespace hardenix::bus

namespace hardenix::policykit1 {

// The new object has no connection until Attach gives it one together with the fixed service name
// and object path. The caller becomes the sole owner of the client, while the connection stays
// shared.
std::unique_ptr<AuthorityObject> MakeAuthority(std::shared_ptr<bus::Connection> conn) {
  auto authority = std::make_unique<AuthorityObject>();
  authority->Attach(std::move(conn), kServiceName, kObjectPath);
  return authority;
}

const std::string& AuthorityInterface::ObjectPath() {
  return Proxy()->ObjectPath();
}
const std::string& AuthorityInterface::ServiceName() {
  return Proxy()->ServiceName();
}

void AuthorityInterface::AttachSignalLoop(std::shared_ptr<proxy::SignalLoop> loop, bool ruleAuto) {
  Proxy()->AttachSignalLoop(std::move(loop), ruleAuto);
}
// The id in a successful result is what RemoveHandler takes to drop this one callback;
// RemoveAllHandlers needs no id.
bus::Result<proxy::SignalHandlerId> AuthorityInterface::ConnectPropertiesChanged(
    proxy::PropertiesChangedCallback callback) {
  return Proxy()->ConnectPropertiesChanged(std::move(callback));
}
void AuthorityInterface::RemoveHandler(proxy::SignalHandlerId id) {
  Proxy()->RemoveHandler(id);
}
void AuthorityInterface::RemoveAllHandlers() {
  Proxy()->RemoveAllHandlers();
}

// Changed
bus::Result<proxy::SignalHandlerId> AuthorityInterface::ConnectChanged(
    std::function<void()> callback) {
  // Calling an empty std::function throws, and that would happen only when a signal arrives.
  // Refusing it here reports the mistake to the caller who made it.
  if (!callback) return bus::Error::Failed("no callback was given");
  // The signal is described twice, and both descriptions must name the same one. This text follows
  // the D-Bus match rule form, which tells the bus what to deliver, with interface and member
  // given apart; the SignalRule below carries the path and the two names joined by a dot.
  std::string matchRule =
      proxy::MatchRuleSignal(kInterfaceName, "Changed", ObjectPath(), ServiceName());
  proxy::SignalRule rule{"", ObjectPath(), std::string(kInterfaceName) + ".Changed"};
  // The signal's message is dropped because the callback takes no arguments. The callback is moved
  // into the lambda, so it lives as long as the registered handler does.
  return Proxy()->ConnectSignal(
      matchRule, rule, [callback = std::move(callback)](const bus::Message&) { callback(); });
}

// Each call makes a new property object, owned by the caller. It is given a plain pointer to this
// client, which does not keep the client alive, so the client must outlive it.
std::unique_ptr<proxy::PropString> AuthorityInterface::BackendName() {
  return std::make_unique<proxy::ProxyPropString>(this, "BackendName");
}
std::unique_ptr<proxy::PropString> AuthorityInterface::BackendVersion() {
  return std::make_unique<proxy::ProxyPropString>(this, "BackendVersion");
}
// Same pattern with the unsigned 32-bit property type; the class chosen here has to agree with the
// type the service declares for the property.
std::unique_ptr<proxy::PropUint32> AuthorityInterface::BackendFeatures() {
  return std::make_unique<proxy::ProxyPropUint32>(this, "BackendFeatures");
}

// EnumerateActions
proxy::PendingCall AuthorityInterface::GoEnumerateActions(Flags flags, QueuePtr done,
                                                          const std::string& locale) {
  // The queue is moved because this function has no further use for it. The arguments after it are
  // those of the remote method, in its order.
  return EnumerateActionsMethod::Start(Proxy(), flags, std::move(done), locale);
}
// No proxy is involved: the outcome is read from the given call alone, which must be one started
// by GoEnumerateActions, since the entry used here decodes that method's results.
ActionsResult AuthorityInterface::StoreEnumerateActions(const proxy::Call& call) {
  return EnumerateActionsMethod::Store(call);
}
ActionsResult AuthorityInterface::EnumerateActions(Flags flags, const std::string& locale) {
  return EnumerateActionsMethod::Blocking(Proxy(), flags, locale);
}

// CheckAuthorization
proxy::PendingCall AuthorityInterface::GoCheckAuthorization(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& actionId,
    const StringMap& details, uint32_t checkFlags, const std::string& cancellationId) {
  // Two sets of flags meet here: flags governs how the call is made, while checkFlags is an
  // argument the authority itself receives. Both are integers or close to it, so keep their
  // positions apart.
  return CheckAuthorizationMethod::Start(Proxy(), flags, std::move(done), subject, actionId,
                                         details, checkFlags, cancellationId);
}
CheckResult AuthorityInterface::StoreCheckAuthorization(const proxy::Call& call) {
  return CheckAuthorizationMethod::Store(call);
}
CheckResult AuthorityInterface::CheckAuthorization(Flags flags, const Subject& subject,
                                                   const std::string& actionId,
                                                   const StringMap& details, uint32_t checkFlags,
                                                   const std::string& cancellationId) {
  // If the check lets the user authenticate, the reply may wait for a person to type a password.
  // The waiting thread cannot cancel its own check, so cancelling takes another thread or the Go
  // form.
  return CheckAuthorizationMethod::Blocking(Proxy(), flags, subject, actionId, details, checkFlags,
                                            cancellationId);
}

// CancelCheckAuthorization
proxy::PendingCall AuthorityInterface::GoCancelCheckAuthorization(
    Flags flags, QueuePtr done, const std::string& cancellationId) {
  // The id must equal the cancellationId given to the CheckAuthorization call that is to be
  // stopped.
  return CancelCheckAuthorizationMethod::Start(Proxy(), flags, std::move(done), cancellationId);
}
bus::Result<void> AuthorityInterface::CancelCheckAuthorization(Flags flags,
                                                               const std::string& cancellationId) {
  return CancelCheckAuthorizationMethod::Blocking(Proxy(), flags, cancellationId);
}

// RegisterAuthenticationAgent
proxy::PendingCall AuthorityInterface::GoRegisterAuthenticationAgent(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& locale,
    const std::string& objectPath) {
  // locale and objectPath are both plain strings, so swapping them would still compile and
  // register the agent with wrong data.
  return RegisterAuthenticationAgentMethod::Start(Proxy(), flags, std::move(done), subject, locale,
                                                  objectPath);
}
bus::Result<void> AuthorityInterface::RegisterAuthenticationAgent(Flags flags,
                                                                  const Subject& subject,
                                                                  const std::string& locale,
                                                                  const std::string& objectPath) {
  return RegisterAuthenticationAgentMethod::Blocking(Proxy(), flags, subject, locale, objectPath);
}

// RegisterAuthenticationAgentWithOptions
proxy::PendingCall AuthorityInterface::GoRegisterAuthenticationAgentWithOptions(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& locale,
    const std::string& objectPath, const VariantMap& options) {
  // Takes the same leading arguments as RegisterAuthenticationAgent, with the options appended
  // last.
  return RegisterAuthenticationAgentWithOptionsMethod::Start(Proxy(), flags, std::move(done),
                                                             subject, locale, objectPath, options);
}
bus::Result<void> AuthorityInterface::RegisterAuthenticationAgentWithOptions(
    Flags flags, const Subject& subject, const std::string& locale, const std::string& objectPath,
    const VariantMap& options) {
  return RegisterAuthenticationAgentWithOptionsMethod::Blocking(Proxy(), flags, subject, locale,
                                                                objectPath, options);
}

// UnregisterAuthenticationAgent
proxy::PendingCall AuthorityInterface::GoUnregisterAuthenticationAgent(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& objectPath) {
  // No locale is needed to withdraw an agent: the subject and object path identify it and should
  // repeat those used to register it.
  return UnregisterAuthenticationAgentMethod::Start(Proxy(), flags, std::move(done), subject,
                                                    objectPath);
}
bus::Result<void> AuthorityInterface::UnregisterAuthenticationAgent(Flags flags,
                                                                    const Subject& subject,
                                                                    const std::string& objectPath) {
  return UnregisterAuthenticationAgentMethod::Blocking(Proxy(), flags, subject, objectPath);
}

// AuthenticationAgentResponse
proxy::PendingCall AuthorityInterface::GoAuthenticationAgentResponse(Flags flags, QueuePtr done,
                                                                     const std::string& cookie,
                                                                     const Identity& identity) {
  // The cookie ties this answer to one authentication request; the authority handed it to the
  // agent when it began that request.
  return AuthenticationAgentResponseMethod::Start(Proxy(), flags, std::move(done), cookie,
                                                  identity);
}
bus::Result<void> AuthorityInterface::AuthenticationAgentResponse(Flags flags,
                                                                  const std::string& cookie,
                                                                  const Identity& identity) {
  return AuthenticationAgentResponseMethod::Blocking(Proxy(), flags, cookie, identity);
}

// AuthenticationAgentResponse2
proxy::PendingCall AuthorityInterface::GoAuthenticationAgentResponse2(Flags flags, QueuePtr done,
                                                                      uint32_t uid,
                                                                      const std::string& cookie,
                                                                      const Identity& identity) {
  // Differs from AuthenticationAgentResponse by the uid, which comes before the cookie in the
  // argument list.
  return AuthenticationAgentResponse2Method::Start(Proxy(), flags, std::move(done), uid, cookie,
                                                   identity);
}
bus::Result<void> AuthorityInterface::AuthenticationAgentResponse2(Flags flags, uint32_t uid,
                                                                   const std::string& cookie,
                                                                   const Identity& identity) {
  return AuthenticationAgentResponse2Method::Blocking(Proxy(), flags, uid, cookie, identity);
}

// EnumerateTemporaryAuthorizations
proxy::PendingCall AuthorityInterface::GoEnumerateTemporaryAuthorizations(Flags flags,
                                                                          QueuePtr done,
                                                                          const Subject& subject) {
  return EnumerateTemporaryAuthorizationsMethod::Start(Proxy(), flags, std::move(done), subject);
}
// Counterpart of GoEnumerateTemporaryAuthorizations, and like the other Store forms it depends on
// nothing but the call.
TemporaryResult AuthorityInterface::StoreEnumerateTemporaryAuthorizations(const proxy::Call& call) {
  return EnumerateTemporaryAuthorizationsMethod::Store(call);
}
TemporaryResult AuthorityInterface::EnumerateTemporaryAuthorizations(Flags flags,
                                                                     const Subject& subject) {
  return EnumerateTemporaryAuthorizationsMethod::Blocking(Proxy(), flags, subject);
}

// RevokeTemporaryAuthorizations
proxy::PendingCall AuthorityInterface::GoRevokeTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                                       const Subject& subject) {
  // Covers all temporary authorizations of the subject at once; RevokeTemporaryAuthorizationById
  // withdraws a single one.
  return RevokeTemporaryAuthorizationsMethod::Start(Proxy(), flags, std::move(done), subject);
}
bus::Result<void> AuthorityInterface::RevokeTemporaryAuthorizations(Flags flags,
                                                                    const Subject& subject) {
  return RevokeTemporaryAuthorizationsMethod::Blocking(Proxy(), flags, subject);
}

// RevokeTemporaryAuthorizationById
proxy::PendingCall AuthorityInterface::GoRevokeTemporaryAuthorizationById(Flags flags,
                                                                          QueuePtr done,
                                                                          const std::string& id) {
  // The id is one reported by EnumerateTemporaryAuthorizations, so a caller normally lists first
  // and then revokes.
  return RevokeTemporaryAuthorizationByIdMethod::Start(Proxy(), flags, std::move(done), id);
}
bus::Result<void> AuthorityInterface::RevokeTemporaryAuthorizationById(Flags flags,
                                                                       const std::string& id) {
  return RevokeTemporaryAuthorizationByIdMethod::Blocking(Proxy(), flags, id);
}

}  // namespace hardenix::policykit1
