// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: blocking calls and the Receipt subscription.
#include "hardenixctl/client.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "hardenix/policykit1/auto.h"
#include "hardenix/proxy/rule_counter.h"

namespace ctl {

HardenixClient::HardenixClient(std::shared_ptr<bus::Connection> conn,
                               std::chrono::microseconds timeout) {
  Attach(std::move(conn), kBusName, kObjectPath);
  SetCallTimeout(timeout);
}

void WipeString(std::string& text) {
  explicit_bzero(text.data(), text.capacity());
}

void Passwords::Wipe() {
  for (std::string* text : {&sysadm, &secuadm, &audadm}) WipeString(*text);
}

bus::Result<void> HardenixClient::Enable(proxy::Flags flags, bool enable, bool deleteadm,
                                         Passwords& pw) {
  auto done = proxy::NewCallQueue();
  StartCall(std::string(kInterfaceName) + ".Enable", {.flags = flags, .sensitive = true}, done,
            enable, deleteadm, pw.sysadm, pw.secuadm, pw.audadm);
  pw.Wipe();
  return proxy::ResultsOf<>(**done->Pop());
}

bus::Result<std::string> HardenixClient::Status(proxy::Flags flags) {
  return CallMethod<std::string>({.flags = flags}, kInterfaceName, "Status");
}

bus::Result<std::string> HardenixClient::GetLabel(proxy::Flags flags, int32_t labeltype) {
  return CallMethod<std::string>({.flags = flags}, kInterfaceName, "GetLabel", labeltype);
}

bus::Result<void> HardenixClient::SetLabel(proxy::Flags flags, int32_t labeltype,
                                           int32_t devicetype, const std::string& label) {
  return CallMethod({.flags = flags}, kInterfaceName, "SetLabel", labeltype, devicetype, label);
}

bus::Result<SELinuxUser> HardenixClient::GetSEUserByName(proxy::Flags flags,
                                                         const std::string& linuxuser) {
  auto user = CallMethod<std::string, std::string>({.flags = flags}, kInterfaceName,
                                                   "GetSEUserByName", linuxuser);
  if (!user) return user.error();
  auto& [seuser, level] = *user;
  return SELinuxUser{std::move(seuser), std::move(level)};
}

bus::Result<proxy::SignalHandlerId> HardenixClient::ConnectReceipt(
    std::function<void(bool result)> callback,
    std::function<void(const std::string& signature)> malformed) {
  const std::string matchRule =
      proxy::MatchRuleSignal(kInterfaceName, "Receipt", ObjectPath(), ServiceName());
  // The daemon's unique name changes when it restarts, so the bus's rule (which follows the
  // well-known name) selects the sender and the local rule only path and member.
  proxy::SignalRule rule{"", ObjectPath(), std::string(kInterfaceName) + ".Receipt"};
  return ConnectSignal(matchRule, rule,
                       [callback = std::move(callback),
                        malformed = std::move(malformed)](const bus::Message& signal) {
                         bool result = false;
                         if (!proxy::Store(signal.body, result)) {
                           malformed(signal.signature);
                         } else {
                           callback(result);
                         }
                       });
}

const char* PresenceWord(DaemonPresence presence) {
  switch (presence) {
    case DaemonPresence::kRunning:
      return "running";
    case DaemonPresence::kActivatable:
      return "activatable";
    case DaemonPresence::kNotInstalled:
      break;
  }
  return "not installed";
}

bus::Result<DaemonPresence> FindDaemon(const std::shared_ptr<bus::Connection>& conn,
                                       std::chrono::microseconds timeout) {
  constexpr char kDriver[] = "org.freedesktop.DBus";
  proxy::ObjectProxy driver(conn, kDriver, "/org/freedesktop/DBus");
  driver.SetCallTimeout(timeout);
  auto owned = driver.CallMethod<bool>(kDriver, "NameHasOwner", std::string(kBusName));
  if (!owned) return owned.error();
  if (*owned) return DaemonPresence::kRunning;
  auto activatable = driver.CallMethod<std::vector<std::string>>(kDriver, "ListActivatableNames");
  if (!activatable) return activatable.error();
  const bool known = std::ranges::find(*activatable, kBusName) != activatable->end();
  return known ? DaemonPresence::kActivatable : DaemonPresence::kNotInstalled;
}

bus::Result<bool> AskAuthority(const std::shared_ptr<bus::Connection>& conn,
                               std::chrono::microseconds timeout) {
  constexpr uint32_t kAllowUserInteraction = 1;
  auto authority = policykit1::NewAuthority(conn);
  authority->SetCallTimeout(timeout);
  policykit1::Subject self = policykit1::MakeSubject("system-bus-name");
  self.SetDetail("name", conn->UniqueName());
  auto answer = authority->CheckAuthorization(0, self, protocol::kSwitchAction, {},
                                              kAllowUserInteraction, "");
  if (!answer) return answer.error();
  return answer->IsAuthorized;
}

}  // namespace ctl
