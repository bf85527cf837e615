// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: the real systemd booted as PID 1 of private namespaces (boot-systemd.sh beside
// this file says how the host is kept out of its reach), with this build installed into it as
// a package would be (`cmake --install --prefix /usr`): the daemon, hardenixctl, the unit, the
// activation file, the bus policy and the polkit action. It starts nothing but the system bus's
// socket; the bus activates the rest (the daemon, polkitd) through systemd.
//
//   SKIP_WITHOUT_SYSTEMD_BOOT();
//   auto system = BootedSystemd::Boot();
//   auto status = system->Run({"busctl", "call", kName, kPath, kName, "Status"});
//   ... system->ReadFile("/etc/hardenix/state/Enable") ...
//
// The namespaces end when the object goes (PID 1 is killed), and its cgroups are removed; if
// the test process dies instead, PID 1 is killed all the same (unshare --kill-child).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace hardenix::systemd_test {

class BootedSystemd {
 public:
  // Empty when systemd can be booted here (root, systemd, unshare and nsenter installed, a
  // cgroup hierarchy systemd can run on); otherwise why not.
  static std::string UnsupportedReason();

  // Installs the build, boots and waits until `systemctl is-system-running` says running.
  // Aborts the test binary with systemd's log on failure.
  static std::unique_ptr<BootedSystemd> Boot();

  ~BootedSystemd();
  BootedSystemd(const BootedSystemd&) = delete;
  BootedSystemd& operator=(const BootedSystemd&) = delete;

  // Runs argv inside the booted system (its namespaces, root user, PATH and nothing else in
  // the environment) and waits for it.
  support::CommandResult Run(const std::vector<std::string>& argv) const;
  // As Run, without waiting: for a command that runs on while the test goes on.
  std::unique_ptr<support::Process> Start(const std::vector<std::string>& argv) const;
  // As Run, through `sh -c script` (for pipes).
  support::CommandResult Shell(const std::string& script) const;
  // A path of the booted system as this process reaches it (through PID 1's root).
  std::string HostPath(const std::string& path) const;
  std::string ReadFile(const std::string& path) const;
  // systemd's own log (its /dev/kmsg), for failure messages.
  std::string Log() const;
  // The main process of a unit, as the booted system numbers it (0 when it has none).
  pid_t MainPid(const std::string& unit) const;

 private:
  BootedSystemd();
  void Start();
  bool WaitUntilRunning(std::chrono::milliseconds timeout) const;
  // argv as a command line that runs it inside the booted system.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;
  void RemoveCgroups() const;

  support::TempDir state_;
  support::TempDir installed_;
  std::unique_ptr<support::Process> unshare_;
  pid_t pid1_ = -1;
  int pid1Fd_ = -1;
};

}  // namespace hardenix::systemd_test

// Skips the current test when systemd cannot be booted here.
#define SKIP_WITHOUT_SYSTEMD_BOOT()                                                           \
  do {                                                                                        \
    if (const std::string why = ::hardenix::systemd_test::BootedSystemd::UnsupportedReason(); \
        !why.empty())                                                                         \
      GTEST_SKIP() << "needs to boot systemd in private namespaces: " << why;                 \
  } while (0)
