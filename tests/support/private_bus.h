// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a private dbus-daemon with a system-type (or session-type) configuration, one per
// test, so bus tests never touch the machine's real buses and can run side by side.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hardenix::support {

class PrivateBus {
 public:
  struct Options {
    // Add the permissive default policy (anyone may own, send and receive). Turn it off to
    // test the project's own bus policy files given in includeDirs/includeFiles.
    bool permissive = true;
    // Extra <includedir> / <include> entries, e.g. a folder holding a system.d policy file.
    std::vector<std::string> includeDirs;
    std::vector<std::string> includeFiles;
    // Folder of *.service files for bus activation. The daemon starts the Exec= line itself
    // (no setuid helper, no systemd), as the user running the tests.
    std::string serviceDir;
    // A session-type bus (<type>session</type>) instead of a system-type one.
    bool session = false;
  };

  // Starts the daemon and waits until it accepts connections. Aborts the test binary with a
  // message on failure (a test cannot do anything useful without its bus).
  static std::unique_ptr<PrivateBus> Start(Options options);
  static std::unique_ptr<PrivateBus> Start() { return Start(Options{}); }

  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=<dir>/system_bus_socket,guid=..." as printed by the daemon.
  const std::string& Address() const { return address_; }
  // The socket file, reachable by every user.
  std::string SocketPath() const { return *dir_ / "system_bus_socket"; }
  // The private temp folder (mode 0755) holding the config and the socket.
  const std::string& Dir() const { return dir_->Path(); }
  pid_t Pid() const { return pid_; }
  // What the daemon wrote on standard error (policy refusals, activation), for diagnostics.
  std::string LogPath() const { return *dir_ / "bus.log"; }

  // Whether a connection owns the name now; waits (polling) until one does or the timeout
  // passes.
  bool HasOwner(const std::string& name) const;
  bool WaitForName(const std::string& name, std::chrono::milliseconds timeout) const;

 private:
  PrivateBus() = default;
  std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>("hardenix-bus-");
  std::string address_;
  pid_t pid_ = -1;
};

// Sets (or unsets, when value is nullopt) an environment variable for the lifetime of the
// object and restores the previous value afterwards. Not thread-safe: use it in test bodies.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Convenience: DBUS_SYSTEM_BUS_ADDRESS pointing at the given bus.
  static std::unique_ptr<ScopedEnv> SystemBus(const PrivateBus& bus);
  // DBUS_SESSION_BUS_ADDRESS pointing at the given bus.
  static std::unique_ptr<ScopedEnv> SessionBus(const PrivateBus& bus);

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace hardenix::support
