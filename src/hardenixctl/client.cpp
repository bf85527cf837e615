// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening daemon's client: the generated one, with Enable's passwords kept short.
#include "hardenixctl/client.h"

#include <string.h>

namespace ctl {

HardenixClient::HardenixClient(std::shared_ptr<bus::Connection> conn,
                               std::chrono::microseconds timeout)
    : HardenixProxy(std::move(conn), kBusName, kObjectPath) {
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

}  // namespace ctl
