// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: the generated one, with Enable's passwords kept short; where
// the daemon stands on the bus, and what the authority says of this client.
#include "hardenixctl/client.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "hardenix/bus/queue.h"
#include "hardenix/policykit1/auto.h"

namespace hardenix::ctl {

// Makes blocking calls to the hardening daemon, the bus driver and polkit, and hands failures back
// as results. The constructor's timeout covers the client's own calls; the presence and authority
// queries each build a separate proxy on the connection they are given and set their own limit.
HardenixClient::HardenixClient(std::shared_ptr<bus::Connection> conn,
                               std::chrono::microseconds timeout)
    : HardenixProxy(std::move(conn), kBusName, kObjectPath) {
  SetCallTimeout(timeout);
}

void WipeString(std::string& text) {
  // The length stays as it was, so a wiped string holds NUL bytes and is not empty. Unlike a plain
  // memset, explicit_bzero is not optimised away just before destruction.
  explicit_bzero(text.data(), text.capacity());
}

void Passwords::Wipe() {
  for (std::string* text : {&sysadm, &secuadm, &audadm}) WipeString(*text);
}

bus::Result<void> HardenixClient::Enable(proxy::Flags flags, bool enable, bool deleteadm,
                                         Passwords& pw) {
  auto done = proxy::MakeCallQueue();
  // Starting the call without waiting for its reply leaves room to wipe the passwords while the
  // daemon is still working.
  StartCall(std::string(kInterfaceName) + ".Enable", {.flags = flags, .sensitive = true}, done,
            enable, deleteadm, pw.sysadm, pw.secuadm, pw.audadm);
  // This happens whatever the outcome, so a caller that retries must fill in the passwords again.
  pw.Wipe();
  return proxy::ResultsOf<>(**done->Pop());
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

// Ownership is asked first, so a running daemon counts as running even if the bus could not
// activate it. The timeout applies to each of the two calls, so the wait can reach twice its
// value.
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
  auto authority = policykit1::MakeAuthority(conn);
  authority->SetCallTimeout(timeout);
  policykit1::Subject self = policykit1::MakeSubject("system-bus-name");
  self.SetDetail("name", conn->UniqueName());
  auto answer = authority->CheckAuthorization(0, self, protocol::kSwitchAction, {},
                                              kAllowUserInteraction, "");
  if (!answer) return answer.error();
  // A refusal is a successful result holding false; an error means no answer was obtained.
  return answer->isAuthorized;
}

}  // namespace hardenix::ctl
