// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: the real polkit daemon (/usr/lib/polkit-1/polkitd) on a private bus, reading
// action files from a folder of the test's choosing. polkitd only reads the fixed folder
// /usr/share/polkit-1/actions, so it runs in a Sandbox with the test's folder mounted there;
// rules can be added under /etc/polkit-1/rules.d of that sandbox.
#pragma once

#include <memory>
#include <string>

#include "tests/support/namespace_runner.h"
#include "tests/support/process.h"

namespace hardenix::support {

class PrivateBus;

class RealPolkitd {
 public:
  static constexpr const char* kProgram = "/usr/lib/polkit-1/polkitd";

  // Empty when polkitd can be used here (installed, and the sandbox works); else why not.
  static std::string UnsupportedReason();

  // Starts polkitd on the bus with actionsDir as its actions folder, plus any rules files
  // ("name.rules" -> JavaScript) in its /etc/polkit-1/rules.d, and waits until it owns
  // org.freedesktop.PolicyKit1. Aborts on failure.
  static std::unique_ptr<RealPolkitd> Start(
      const PrivateBus& bus, const std::string& actionsDir,
      const std::vector<std::pair<std::string, std::string>>& rules = {});

  Process& process() { return *process_; }

 private:
  RealPolkitd() = default;
  Sandbox box_;
  std::unique_ptr<Process> process_;
};

}  // namespace hardenix::support

// Skips the current test when the real polkitd cannot run here.
#define SKIP_WITHOUT_POLKITD()                                                           \
  do {                                                                                   \
    if (const std::string why = support::RealPolkitd::UnsupportedReason(); !why.empty()) \
      GTEST_SKIP() << "needs the real polkitd: " << why;                                 \
  } while (0)
