// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the real polkitd on a private bus with a test action: it lists the action, authorises
// a root caller and refuses a uid 65534 caller for an auth_admin_keep action.
#include "tests/support/polkitd.h"

#include <gtest/gtest.h>

#include "tests/support/caller.h"
#include "tests/support/command.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

// Must stay equal to the action id in kPolicy, because the tests look the action up by this
// string.
constexpr const char* kAction = "com.velmor.test.AdminOnly";

// All three defaults are the same, so the answer does not depend on whether the caller has an
// active, inactive or no local session.
constexpr const char* kPolicy = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="com.velmor.test.AdminOnly">
    <description>Test action</description>
    <message>Authentication is required for the test action</message>
    <defaults>
      <allow_any>auth_admin_keep</allow_any>
      <allow_inactive>auth_admin_keep</allow_inactive>
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
  </action>
</policyconfig>
)";

// Asks the authority about the calling connection itself (subject system-bus-name) and
// prints "<authorised> <challenge>".
constexpr const char* kCheckSelf = R"(
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
authority = bus.get_object('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority')
subject = ('system-bus-name', {'name': dbus.String(bus.get_unique_name(), variant_level=1)})
result = authority.CheckAuthorization(subject, sys.argv[2], dbus.Dictionary({}, signature='ss'),
    dbus.UInt32(0), '', dbus_interface='org.freedesktop.PolicyKit1.Authority')
print(bool(result[0]), bool(result[1]), end='')
)";

class RealPolkitdTest : public testing::Test {
 protected:
  // The order matters: the skip returns before anything is started, the policy file is there
  // before polkitd starts, and the bus is up before polkitd connects to it.
  void SetUp() override {
    SKIP_WITHOUT_POLKITD();
    WriteFile(actions_ / "com.velmor.test.policy", kPolicy);
    bus_ = PrivateBus::Start();
    polkitd_ = RealPolkitd::Start(*bus_, actions_.Path());
  }
  // Runs kCheckSelf as this process's user or as nobody.
  CommandResult CheckSelf(bool asNobody = false) {
    // With -c, Python sets sys.argv[0] to "-c", so the script finds the bus address in sys.argv[1]
    // and the action in sys.argv[2].
    const std::vector<std::string> argv = {"/usr/bin/python3", "-c", kCheckSelf, bus_->Address(),
                                           kAction};
    // The other user can connect because the bus socket is open to everyone and the default bus
    // policy is the permissive one.
    return asNobody ? RunCommandAs(kNobodyUid, kNobodyGid, argv) : RunCommand(argv);
  }

  // Members are destroyed in reverse order: the polkitd object goes first, then its bus, and last
  // the folder mounted into its sandbox. Moving them would remove the bus or the folder while
  // polkitd still uses it.
  TempDir actions_;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<RealPolkitd> polkitd_;
};

TEST_F(RealPolkitdTest, ListsOnlyTheTestActions) {
  auto r = RunCommand({"busctl", "--address=" + bus_->Address(), "call",
                       "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                       "org.freedesktop.PolicyKit1.Authority", "EnumerateActions", "s", ""});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_NE(r.output.find(kAction), std::string::npos) << r.output;
  // Looks for an action id prefix from the host's usual systemd policies; finding it would mean
  // the bind did not cover the real actions folder.
  EXPECT_EQ(r.output.find("org.freedesktop.hostname1"), std::string::npos);
}

TEST_F(RealPolkitdTest, AuthorisesRootAndRefusesNobody) {
  auto root = CheckSelf();
  EXPECT_EQ(root.status, 0) << root.errors;
  // Authorised with no challenge: polkit lets uid 0 through without asking for authentication. The
  // script prints no newline, so the text matches exactly.
  EXPECT_EQ(root.output, "True False");
  auto nobody = CheckSelf(/*asNobody=*/true);
  EXPECT_EQ(nobody.status, 0) << nobody.errors;
  // Refused, but with the challenge flag set: auth_admin_keep would allow the action after an
  // administrator authenticates. The script passes flags 0, which does not permit interaction, so
  // the call returns this answer instead of prompting.
  EXPECT_EQ(nobody.output, "False True");
}

}  // namespace
}  // namespace hardenix::support
