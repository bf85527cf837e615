// SPDX-License-Identifier: LGPL-2.1-or-later
// Client of the hardening daemon: com.velmor.daemon.Hardenix at /com/velmor/daemon/Hardenix.
//
// The client generated from the daemon's interface document at build time
// (data/dbus-1/interfaces/com.velmor.daemon.Hardenix.xml, hardenix_generate), so the two
// cannot drift: every method of the interface is a blocking call that returns the daemon's
// answer or its error (for an error reply, the error's text is the daemon's message), and
// OnReceipt subscribes to the Receipt signal. Only Enable is its own: it keeps the passwords
// no longer than it must.
//
//   ctl::HardenixClient client(conn);
//   bus::Result<std::string> state = client.Status();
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
#include "hardenixctl/hardenix_interface.h"
#include "protocol/bus_names.h"

namespace hardenix::ctl {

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

class HardenixClient : public generated::HardenixProxy {
 public:
  // Every call ends after `timeout` with org.freedesktop.DBus.Error.NoReply (zero: no limit).
  explicit HardenixClient(std::shared_ptr<bus::Connection> conn,
                          std::chrono::microseconds timeout = {});

  // Sends the passwords as a secret (erased when the connection frees the message) and wipes
  // `pw` as soon as the call has been handed to the connection, before the answer.
  bus::Result<void> Enable(proxy::Flags flags, bool enable, bool deleteadm, Passwords& pw);
};

// Where the daemon stands on the bus: running (its name has an owner), activatable (the bus
// can start it on the first call) or neither.
enum class DaemonPresence { kRunning, kActivatable, kNotInstalled };
const char* PresenceWord(DaemonPresence presence);  // "running", "activatable", "not installed"
bus::Result<DaemonPresence> FindDaemon(const std::shared_ptr<bus::Connection>& conn,
                                       std::chrono::microseconds timeout);

// Whether the polkit authority lets this very connection (its unique name as the subject)
// switch the hardening, asked as the daemon will ask when this connection calls Enable: with
// user interaction allowed, so an agent registered for the caller may ask for authentication
// now. The answer is the one the daemon will get, and a yes for an action kept for a while is
// not asked for again at the daemon's check.
bus::Result<bool> AskAuthority(const std::shared_ptr<bus::Connection>& conn,
                               std::chrono::microseconds timeout);

}  // namespace hardenix::ctl
