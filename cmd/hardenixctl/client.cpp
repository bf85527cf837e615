// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: blocking calls and the Receipt subscription.
#include "cmd/hardenixctl/client.h"

#include "hardenix/proxy/rule_counter.h"

namespace ctl {
namespace {

// The results of a completed call stored into `dests`, or the call's error.
template <class... T>
bus::MaybeErr storeReply(const proxy::Call& done, T&... dests) {
  if (done.err) return done.err;
  return proxy::Store(done.body, dests...);
}

}  // namespace

HardenixClient::HardenixClient(std::shared_ptr<bus::Connection> conn) {
  Attach(std::move(conn), kServiceName, kObjectPath);
}

bus::MaybeErr HardenixClient::Enable(proxy::Flags flags, bool enable, bool deleteadm,
                                     const Passwords& pw) {
  return storeReply(*call("Enable", flags, enable, deleteadm, pw.sysadm, pw.secuadm, pw.audadm));
}

bus::Result<std::string> HardenixClient::Status(proxy::Flags flags) {
  std::string status;
  if (auto err = storeReply(*call("Status", flags), status)) return *err;
  return status;
}

bus::Result<std::string> HardenixClient::GetLabel(proxy::Flags flags, int32_t labeltype) {
  std::string labels;
  if (auto err = storeReply(*call("GetLabel", flags, labeltype), labels)) return *err;
  return labels;
}

bus::MaybeErr HardenixClient::SetLabel(proxy::Flags flags, int32_t labeltype, int32_t devicetype,
                                       const std::string& label) {
  return storeReply(*call("SetLabel", flags, labeltype, devicetype, label));
}

bus::Result<SELinuxUser> HardenixClient::GetSEUserByName(proxy::Flags flags,
                                                         const std::string& linuxuser) {
  SELinuxUser user;
  if (auto err = storeReply(*call("GetSEUserByName", flags, linuxuser), user.seuser, user.level)) {
    return *err;
  }
  return user;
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
