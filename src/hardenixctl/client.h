// SPDX-License-Identifier: LGPL-2.1-or-later
// Client of the hardening daemon: com.velmor.daemon.Hardenix at /com/velmor/daemon/Hardenix.
//
// A proxy on the project's proxy base, in the shape of the generated clients: every method of
// the interface is a blocking call that returns the daemon's answer or its error (for an error
// reply, the error's text is the daemon's message), and the Receipt signal is subscribed to
// in one statement (ObjectProxy::OnSignal).
//
//   ctl::HardenixClient client(conn);
//   bus::Result<std::string> state = client.Status(0);
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/proxy/object.h"
#include "protocol/bus_names.h"

namespace ctl {

using protocol::kBusName;
using protocol::kInterfaceName;
using protocol::kObjectPath;

// The three administrator passwords, in the order the daemon takes them. Their text is erased
// (explicit_bzero) by Wipe and when they are dropped, so it outlives neither its use nor them.
struct Passwords {
  std::string sysadm;
  std::string secuadm;
  std::string audadm;

  Passwords(std::string sys, std::string secu, std::string aud)
      : sysadm(std::move(sys)), secuadm(std::move(secu)), audadm(std::move(aud)) {}
  Passwords(Passwords&&) = default;
  Passwords(const Passwords&) = delete;
  Passwords& operator=(const Passwords&) = delete;
  ~Passwords() { Wipe(); }
  void Wipe();
};

// Erases every byte `text` holds, its unused capacity included.
void WipeString(std::string& text);

struct SELinuxUser {
  std::string seuser;
  std::string level;
};

class HardenixClient : public proxy::ObjectProxy, public proxy::InterfaceProxy {
 public:
  // Every call ends after `timeout` with org.freedesktop.DBus.Error.NoReply (zero: no limit).
  explicit HardenixClient(std::shared_ptr<bus::Connection> conn,
                          std::chrono::microseconds timeout = {});

  std::string InterfaceName() const override { return kInterfaceName; }
  proxy::ObjectProxy* Proxy() override { return this; }

  // Wipes `pw` as soon as the call has been handed to the connection, before the answer.
  bus::Result<void> Enable(proxy::Flags flags, bool enable, bool deleteadm, Passwords& pw);
  bus::Result<std::string> Status(proxy::Flags flags);
  bus::Result<std::string> GetLabel(proxy::Flags flags, int32_t labeltype);
  bus::Result<void> SetLabel(proxy::Flags flags, int32_t labeltype, int32_t devicetype,
                             const std::string& label);
  bus::Result<SELinuxUser> GetSEUserByName(proxy::Flags flags, const std::string& linuxuser);

  // Calls `callback` with the result of every Receipt the daemon emits, for as long as the
  // subscription lives; a Receipt whose body is not one boolean is handed to `malformed`.
  bus::Result<proxy::Subscription> OnReceipt(std::function<void(bool result)> callback,
                                             proxy::DroppedSignal malformed);
};

}  // namespace ctl
