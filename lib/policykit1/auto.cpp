// The authority client's operations: each one hands its arguments to the method's
// AuthorityMethod entry on this client's proxy base.
#include "lib/policykit1/auto.h"

namespace bus {

Variant Traits<policykit1::StringVariantMap>::ToVariant(const policykit1::StringVariantMap& m) {
  std::map<std::string, std::string> strings;
  for (const auto& [key, value] : m) {
    const std::string* text = value.get<std::string>();
    strings[key] = text ? *text : std::string();
  }
  return bus::ToVariant(strings);
}

bool Traits<policykit1::StringVariantMap>::FromVariant(const Variant& v,
                                                       policykit1::StringVariantMap& out) {
  std::map<std::string, std::string> strings;
  if (!bus::FromVariant(v, strings)) return false;
  out.clear();
  for (auto& [key, value] : strings) out[key] = Variant::String(std::move(value));
  return true;
}

}  // namespace bus

namespace policykit1 {

std::unique_ptr<objectAuthority> NewAuthority(std::shared_ptr<bus::Connection> conn) {
  auto authority = std::make_unique<objectAuthority>();
  authority->Init_(std::move(conn), kServiceName, kObjectPath);
  return authority;
}

const std::string& interfaceAuthority::Path_() {
  return GetObject_()->Path_();
}
const std::string& interfaceAuthority::ServiceName_() {
  return GetObject_()->ServiceName_();
}

void interfaceAuthority::InitSignalExt(std::shared_ptr<dbusutil::SignalLoop> loop, bool ruleAuto) {
  GetObject_()->InitSignalExt(std::move(loop), ruleAuto);
}
std::pair<proxy::SignalHandlerId, bus::MaybeErr> interfaceAuthority::ConnectPropertiesChanged(
    proxy::PropertiesChangedCallback callback) {
  return GetObject_()->ConnectPropertiesChanged(std::move(callback));
}
void interfaceAuthority::RemoveHandler(proxy::SignalHandlerId id) {
  GetObject_()->RemoveHandler(id);
}
void interfaceAuthority::RemoveAllHandlers() {
  GetObject_()->RemoveAllHandlers();
}

// Changed
std::pair<proxy::SignalHandlerId, bus::MaybeErr> interfaceAuthority::ConnectChanged(
    std::function<void()> callback) {
  if (!callback) return {proxy::kNoHandler, bus::Err::Msg("nil callback")};
  std::string matchRule =
      proxy::MatchRuleSignal(kInterfaceName, "Changed", Path_(), ServiceName_());
  dbusutil::SignalRule rule{"", Path_(), std::string(kInterfaceName) + ".Changed"};
  return GetObject_()->ConnectSignal_(
      matchRule, rule, [callback = std::move(callback)](const bus::Message&) { callback(); });
}

std::unique_ptr<proxy::PropString> interfaceAuthority::BackendName() {
  return std::make_unique<proxy::ImplPropString>(this, "BackendName");
}
std::unique_ptr<proxy::PropString> interfaceAuthority::BackendVersion() {
  return std::make_unique<proxy::ImplPropString>(this, "BackendVersion");
}
std::unique_ptr<proxy::PropUint32> interfaceAuthority::BackendFeatures() {
  return std::make_unique<proxy::ImplPropUint32>(this, "BackendFeatures");
}

// EnumerateActions
proxy::PendingCall interfaceAuthority::GoEnumerateActions(Flags flags, QueuePtr done,
                                                          const std::string& locale) {
  return EnumerateActionsMethod::Go(GetObject_(), flags, std::move(done), locale);
}
ActionsResult interfaceAuthority::StoreEnumerateActions(const proxy::Call& call) {
  return EnumerateActionsMethod::Store(call);
}
ActionsResult interfaceAuthority::EnumerateActions(Flags flags, const std::string& locale) {
  return EnumerateActionsMethod::Blocking(GetObject_(), flags, locale);
}

// CheckAuthorization
proxy::PendingCall interfaceAuthority::GoCheckAuthorization(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& actionId,
    const StringMap& details, uint32_t checkFlags, const std::string& cancellationId) {
  return CheckAuthorizationMethod::Go(GetObject_(), flags, std::move(done), subject, actionId,
                                      details, checkFlags, cancellationId);
}
CheckResult interfaceAuthority::StoreCheckAuthorization(const proxy::Call& call) {
  return CheckAuthorizationMethod::Store(call);
}
CheckResult interfaceAuthority::CheckAuthorization(Flags flags, const Subject& subject,
                                                   const std::string& actionId,
                                                   const StringMap& details, uint32_t checkFlags,
                                                   const std::string& cancellationId) {
  return CheckAuthorizationMethod::Blocking(GetObject_(), flags, subject, actionId, details,
                                            checkFlags, cancellationId);
}

// CancelCheckAuthorization
proxy::PendingCall interfaceAuthority::GoCancelCheckAuthorization(
    Flags flags, QueuePtr done, const std::string& cancellationId) {
  return CancelCheckAuthorizationMethod::Go(GetObject_(), flags, std::move(done), cancellationId);
}
bus::MaybeErr interfaceAuthority::CancelCheckAuthorization(Flags flags,
                                                           const std::string& cancellationId) {
  return CancelCheckAuthorizationMethod::Blocking(GetObject_(), flags, cancellationId);
}

// RegisterAuthenticationAgent
proxy::PendingCall interfaceAuthority::GoRegisterAuthenticationAgent(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& locale,
    const std::string& objectPath) {
  return RegisterAuthenticationAgentMethod::Go(GetObject_(), flags, std::move(done), subject,
                                               locale, objectPath);
}
bus::MaybeErr interfaceAuthority::RegisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                              const std::string& locale,
                                                              const std::string& objectPath) {
  return RegisterAuthenticationAgentMethod::Blocking(GetObject_(), flags, subject, locale,
                                                     objectPath);
}

// RegisterAuthenticationAgentWithOptions
proxy::PendingCall interfaceAuthority::GoRegisterAuthenticationAgentWithOptions(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& locale,
    const std::string& objectPath, const VariantMap& options) {
  return RegisterAuthenticationAgentWithOptionsMethod::Go(GetObject_(), flags, std::move(done),
                                                          subject, locale, objectPath, options);
}
bus::MaybeErr interfaceAuthority::RegisterAuthenticationAgentWithOptions(
    Flags flags, const Subject& subject, const std::string& locale, const std::string& objectPath,
    const VariantMap& options) {
  return RegisterAuthenticationAgentWithOptionsMethod::Blocking(GetObject_(), flags, subject,
                                                                locale, objectPath, options);
}

// UnregisterAuthenticationAgent
proxy::PendingCall interfaceAuthority::GoUnregisterAuthenticationAgent(
    Flags flags, QueuePtr done, const Subject& subject, const std::string& objectPath) {
  return UnregisterAuthenticationAgentMethod::Go(GetObject_(), flags, std::move(done), subject,
                                                 objectPath);
}
bus::MaybeErr interfaceAuthority::UnregisterAuthenticationAgent(Flags flags, const Subject& subject,
                                                                const std::string& objectPath) {
  return UnregisterAuthenticationAgentMethod::Blocking(GetObject_(), flags, subject, objectPath);
}

// AuthenticationAgentResponse
proxy::PendingCall interfaceAuthority::GoAuthenticationAgentResponse(Flags flags, QueuePtr done,
                                                                     const std::string& cookie,
                                                                     const Identity& identity) {
  return AuthenticationAgentResponseMethod::Go(GetObject_(), flags, std::move(done), cookie,
                                               identity);
}
bus::MaybeErr interfaceAuthority::AuthenticationAgentResponse(Flags flags,
                                                              const std::string& cookie,
                                                              const Identity& identity) {
  return AuthenticationAgentResponseMethod::Blocking(GetObject_(), flags, cookie, identity);
}

// AuthenticationAgentResponse2
proxy::PendingCall interfaceAuthority::GoAuthenticationAgentResponse2(Flags flags, QueuePtr done,
                                                                      uint32_t uid,
                                                                      const std::string& cookie,
                                                                      const Identity& identity) {
  return AuthenticationAgentResponse2Method::Go(GetObject_(), flags, std::move(done), uid, cookie,
                                                identity);
}
bus::MaybeErr interfaceAuthority::AuthenticationAgentResponse2(Flags flags, uint32_t uid,
                                                               const std::string& cookie,
                                                               const Identity& identity) {
  return AuthenticationAgentResponse2Method::Blocking(GetObject_(), flags, uid, cookie, identity);
}

// EnumerateTemporaryAuthorizations
proxy::PendingCall interfaceAuthority::GoEnumerateTemporaryAuthorizations(Flags flags,
                                                                          QueuePtr done,
                                                                          const Subject& subject) {
  return EnumerateTemporaryAuthorizationsMethod::Go(GetObject_(), flags, std::move(done), subject);
}
TemporaryResult interfaceAuthority::StoreEnumerateTemporaryAuthorizations(const proxy::Call& call) {
  return EnumerateTemporaryAuthorizationsMethod::Store(call);
}
TemporaryResult interfaceAuthority::EnumerateTemporaryAuthorizations(Flags flags,
                                                                     const Subject& subject) {
  return EnumerateTemporaryAuthorizationsMethod::Blocking(GetObject_(), flags, subject);
}

// RevokeTemporaryAuthorizations
proxy::PendingCall interfaceAuthority::GoRevokeTemporaryAuthorizations(Flags flags, QueuePtr done,
                                                                       const Subject& subject) {
  return RevokeTemporaryAuthorizationsMethod::Go(GetObject_(), flags, std::move(done), subject);
}
bus::MaybeErr interfaceAuthority::RevokeTemporaryAuthorizations(Flags flags,
                                                                const Subject& subject) {
  return RevokeTemporaryAuthorizationsMethod::Blocking(GetObject_(), flags, subject);
}

// RevokeTemporaryAuthorizationById
proxy::PendingCall interfaceAuthority::GoRevokeTemporaryAuthorizationById(Flags flags,
                                                                          QueuePtr done,
                                                                          const std::string& id) {
  return RevokeTemporaryAuthorizationByIdMethod::Go(GetObject_(), flags, std::move(done), id);
}
bus::MaybeErr interfaceAuthority::RevokeTemporaryAuthorizationById(Flags flags,
                                                                   const std::string& id) {
  return RevokeTemporaryAuthorizationByIdMethod::Blocking(GetObject_(), flags, id);
}

}  // namespace policykit1
