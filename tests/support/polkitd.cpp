// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the real polkitd in a sandbox on a private bus.
#include "tests/support/polkitd.h"

#include <unistd.h>

#include "tests/support/private_bus.h"

namespace hardenix::support {

std::string RealPolkitd::UnsupportedReason() {
  // Checked first, so the namespace probe is not needed when the program is absent.
  if (access(kProgram, X_OK) != 0) return std::string(kProgram) + " is not installed";
  return Sandbox::UnsupportedReason();
}

std::unique_ptr<RealPolkitd> RealPolkitd::Start(
    const PrivateBus& bus, const std::string& actionsDir,
    const std::vector<std::pair<std::string, std::string>>& rules) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<RealPolkitd> polkitd(new RealPolkitd());
  // The bind and the rules files have to be in place before Run: binds apply to later runs only,
  // and PutFile is not allowed during one.
  polkitd->box_.AddBind(actionsDir, "/usr/share/polkit-1/actions");
  for (const auto& [name, text] : rules)
    polkitd->box_.PutFile("/etc/polkit-1/rules.d/" + name, text);
  polkitd->process_ =
      polkitd->box_.Run({kProgram, "--no-debug"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.Address()});
  // A started process does not answer yet; owning the name is the sign that callers can reach it.
  if (!bus.WaitForName("org.freedesktop.PolicyKit1", std::chrono::seconds(60))) {
    Die("polkitd did not claim its name: " + polkitd->process_->Stderr() +
        polkitd->process_->Stdout());
  }
  return polkitd;
}

}  // namespace hardenix::support
