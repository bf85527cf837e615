// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the system integration files in data/ with the real programs that read them: the bus
// policy and activation file under a private dbus-daemon, the polkit action under the real
// polkitd, the unit under systemd-analyze and the log rotation rule under logrotate.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/caller.h"
#include "tests/support/command.h"
#include "tests/support/polkitd.h"
#include "tests/support/private_bus.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

using std::chrono::seconds;

const std::string kData = HARDENIX_DATA_DIR;
constexpr const char* kName = "com.velmor.daemon.Hardenix";
constexpr const char* kPath = "/com/velmor/daemon/Hardenix";

// A stand-in for the daemon: owns the name as root and serves Status on the daemon's
// interface and Secret on another one, so the policy can be checked without the daemon.
constexpr const char* kStandIn = R"(
import dbus, dbus.service, dbus.mainloop.glib, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
bus.set_exit_on_disconnect(True)
class StandIn(dbus.service.Object):
    @dbus.service.method('com.velmor.daemon.Hardenix', out_signature='s')
    def Status(self):
        return 'close'
    @dbus.service.method('com.example.Other', out_signature='s')
    def Secret(self):
        return 'secret'
StandIn(bus, '/com/velmor/daemon/Hardenix')
name = dbus.service.BusName('com.velmor.daemon.Hardenix', bus, do_not_queue=True)
print('ready', flush=True)
GLib.MainLoop().run()
)";

constexpr const char* kOwnName = R"(
import dbus, sys
bus = dbus.bus.BusConnection(sys.argv[1])
print(bus.request_name(sys.argv[2]), end='')
)";

class BusPolicyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the policy is about root versus other users";
    PrivateBus::Options options;
    options.permissive = false;
    options.includeFiles = {kData + "/dbus-1/system.d/com.velmor.daemon.Hardenix.conf"};
    bus_ = PrivateBus::Start(options);
  }
  // busctl call as nobody; returns "<status> <output or error>".
  std::string CallAsNobody(const std::string& interface, const std::string& method) {
    auto c = RunCommandAs(
        kNobodyUid, kNobodyGid,
        {"busctl", "--address=" + bus_->Address(), "call", kName, kPath, interface, method});
    return std::to_string(c.status) + " " + (c.status == 0 ? c.output : c.errors);
  }
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(BusPolicyTest, OnlyRootOwnsTheName) {
  auto nobody = RunCommandAs(kNobodyUid, kNobodyGid,
                             {"/usr/bin/python3", "-c", kOwnName, bus_->Address(), kName});
  EXPECT_NE(nobody.status, 0);
  EXPECT_NE(nobody.errors.find("AccessDenied"), std::string::npos) << nobody.errors;
  auto root = RunCommand({"/usr/bin/python3", "-c", kOwnName, bus_->Address(), kName});
  EXPECT_EQ(root.status, 0) << root.errors;
  EXPECT_EQ(root.output, "1");  // primary owner
}

TEST_F(BusPolicyTest, AnyoneCallsTheDaemonsInterfacesAndNothingElse) {
  auto standIn = Process::StartOrDie(
      {{"/usr/bin/python3", "-c", kStandIn, bus_->Address()}, {"PATH=/usr/bin:/bin"}, {}});
  ASSERT_TRUE(standIn->WaitForLine("ready", seconds(60))) << standIn->Stderr();
  EXPECT_EQ(CallAsNobody(kName, "Status"), "0 s \"close\"\n");
  EXPECT_EQ(CallAsNobody("org.freedesktop.DBus.Peer", "Ping"), "0 ");
  EXPECT_EQ(CallAsNobody("org.freedesktop.DBus.Introspectable", "Introspect").substr(0, 5),
            "0 s \"");
  const std::string other = CallAsNobody("com.example.Other", "Secret");
  EXPECT_EQ(other.substr(0, 2), "1 ") << other;
  EXPECT_NE(other.find("Access denied"), std::string::npos) << other;
}

TEST(ActivationFileTest, StartsTheServiceOnTheFirstCall) {
  TempDir dir;
  // The activation file as installed, with Exec pointing at the stand-in.
  std::string text =
      ReadFile(kData + "/dbus-1/system-services/com.velmor.daemon.Hardenix.service.in");
  const std::string exec = "Exec=@HARDENIX_DAEMON_PATH@";
  ASSERT_NE(text.find(exec), std::string::npos);
  WriteFile(dir / "stand_in.py",
            std::string("import os, sys\nsys.argv.append(os.environ['DBUS_STARTER_ADDRESS'])\n") +
                kStandIn);
  text.replace(text.find(exec), exec.size(), "Exec=/usr/bin/python3 " + (dir / "stand_in.py"));
  WriteFile(dir / "services/com.velmor.daemon.Hardenix.service", text);
  PrivateBus::Options options;
  options.serviceDir = dir / "services";
  auto bus = PrivateBus::Start(options);
  auto r =
      RunCommand({"busctl", "--address=" + bus->Address(), "call", kName, kPath, kName, "Status"});
  EXPECT_EQ(r.status, 0) << r.errors << ReadFile(bus->LogPath());
  EXPECT_EQ(r.output, "s \"close\"\n");
}

TEST(PolkitActionTest, PolkitdLoadsTheActionAndAsksForAdminAuthentication) {
  SKIP_WITHOUT_POLKITD();
  auto bus = PrivateBus::Start();
  auto polkitd = RealPolkitd::Start(*bus, kData + "/polkit-1/actions");
  auto r = RunCommand({"busctl", "--address=" + bus->Address(), "call",
                       "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                       "org.freedesktop.PolicyKit1.Authority", "EnumerateActions", "s", ""});
  ASSERT_EQ(r.status, 0) << r.errors;
  // description, message, vendor, vendor URL, icon, then the implicit authorizations for
  // any / inactive / active sessions: 4 is auth_admin_keep.
  EXPECT_NE(r.output.find("\"com.velmor.daemon.Hardenix\" \"Switch the system\\'s security "
                          "hardening on or off\" \"Authentication is required to switch the "
                          "system\\'s security hardening\" \"Velmor\" \"\" \"\" 4 4 4"),
            std::string::npos)
      << r.output;
}

TEST(UnitFileTest, SystemdAnalyzeAcceptsTheUnit) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  TempDir dir;
  // verify also checks that ExecStart exists; the daemon is not installed here.
  std::string unit = ReadFile(kData + "/systemd/hardenix-daemon.service.in");
  const std::string exec = "ExecStart=@HARDENIX_DAEMON_PATH@";
  ASSERT_NE(unit.find(exec), std::string::npos);
  unit.replace(unit.find(exec), exec.size(), "ExecStart=/bin/true");
  WriteFile(dir / "hardenix-daemon.service", unit);
  // The man pages it names are not installed here either; the install test checks them.
  auto r = RunCommand({"systemd-analyze", "verify", "--man=no", dir / "hardenix-daemon.service"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
}

TEST(LogRotateTest, RuleParsesCopiesTruncatingAndBoundsTheSize) {
  if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "no logrotate";
  TempDir dir;
  auto r = RunCommand({"/usr/sbin/logrotate", "--debug", "--state", dir / "state",
                       kData + "/logrotate.d/hardenix"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_NE(r.errors.find("/var/log/velmor/hardenix/hardenix-daemon.log"), std::string::npos)
      << r.errors;
  const std::string rule = ReadFile(kData + "/logrotate.d/hardenix");
  EXPECT_NE(rule.find("copytruncate"), std::string::npos);
  EXPECT_NE(rule.find("maxsize 4M"), std::string::npos);
}

TEST(StateFileTest, InitialStateIsCloseWithoutNewline) {
  EXPECT_EQ(ReadFile(kData + "/state/Enable"), "close");
}

}  // namespace
}  // namespace hardenix::support
