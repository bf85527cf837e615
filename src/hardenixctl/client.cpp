// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: blocking calls and the Receipt subscription.
#include "hardenixctl/client.h"

#include <string.h>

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

bus::Result<proxy::Subscription> HardenixClient::OnReceipt(
    std::function<void(bool result)> callback, proxy::DroppedSignal malformed) {
  return OnSignal(kInterfaceName, "Receipt", std::move(callback), std::move(malformed));
}

}  // namespace ctl
