// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: blocking calls and the Receipt subscription.
#include "cmd/hardenixctl/client.h"

#include "hardenix/proxy/rule_counter.h"

namespace ctl {

HardenixClient::HardenixClient(std::shared_ptr<bus::Connection> conn) {
  Attach(std::move(conn), kServiceName, kObjectPath);
}

bus::MaybeErr HardenixClient::Enable(proxy::Flags flags, bool enable, bool deleteadm,
                                     const Passwords& pw) {
  return CallMethod({.flags = flags}, kInterfaceName, "Enable", enable, deleteadm, pw.sysadm,
                    pw.secuadm, pw.audadm);
}

bus::Result<std::string> HardenixClient::Status(proxy::Flags flags) {
  return CallMethod<std::string>({.flags = flags}, kInterfaceName, "Status");
}

bus::Result<std::string> HardenixClient::GetLabel(proxy::Flags flags, int32_t labeltype) {
  return CallMethod<std::string>({.flags = flags}, kInterfaceName, "GetLabel", labeltype);
}

bus::MaybeErr HardenixClient::SetLabel(proxy::Flags flags, int32_t labeltype, int32_t devicetype,
                                       const std::string& label) {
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

std::pair<proxy::SignalHandlerId, bus::MaybeErr> HardenixClient::ConnectReceipt(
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
                         if (proxy::Store(signal.body, result)) {
                           malformed(signal.signature);
                         } else {
                           callback(result);
                         }
                       });
}

}  // namespace ctl
