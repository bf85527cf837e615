// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the private bus: it answers the bus driver, applies the chosen policy, activates
// services from a service folder, and disappears completely when destroyed.
#include "tests/support/private_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/command.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

// The list is taken by value because the program name and address go in front of it; callers pass
// only the busctl verb and its arguments.
CommandResult Busctl(const PrivateBus& bus, std::vector<std::string> args) {
  args.insert(args.begin(), {"busctl", "--address=" + bus.Address()});
  return RunCommand(args);
}

TEST(PrivateBusTest, AnswersTheDriverOnAReachableSocket) {
  auto bus = PrivateBus::Start();
  // rfind with start 0 can match only at the beginning, so this is a prefix test: keys that follow
  // the path in the address, such as a guid, are accepted.
  EXPECT_EQ(bus->Address().rfind("unix:path=" + bus->SocketPath(), 0), 0u) << bus->Address();
  struct stat st {};
  ASSERT_EQ(stat(bus->SocketPath().c_str(), &st), 0);
  // On Linux a client needs write permission on the socket and search permission on its folder, so
  // 0777 here and 0755 below let other users connect while leaving changes to the folder to its
  // owner.
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  ASSERT_EQ(stat(bus->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto r = Busctl(*bus, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "GetId"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output.rfind("s \"", 0), 0u) << r.output;
}

TEST(PrivateBusTest, DestructorStopsTheDaemonAndRemovesItsFolder) {
  auto bus = PrivateBus::Start();
  const pid_t pid = bus->Pid();
  const std::string dir = bus->Dir();
  // Signal 0 delivers nothing and only tests that the pid exists. A zombie still counts as
  // existing, so the check after reset() needs the daemon reaped, not just killed.
  ASSERT_EQ(kill(pid, 0), 0);
  bus.reset();
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PrivateBusTest, TwoBusesAreIndependent) {
  auto a = PrivateBus::Start();
  auto b = PrivateBus::Start();
  EXPECT_NE(a->Address(), b->Address());
  EXPECT_NE(a->Pid(), b->Pid());
}

// busctl can own a name only through a helper; python's dbus module is available on Debian.
CommandResult OwnName(const PrivateBus& bus, const std::string& name) {
  const std::string script =
      "import dbus,sys\n"
      "b=dbus.bus.BusConnection(sys.argv[1])\n"
      "print(b.request_name(sys.argv[2]))\n";
  // With -c, sys.argv[0] is "-c", so the address is argv[1] and the name argv[2]. A refused
  // request raises an exception, which python turns into a non-zero status and a traceback on
  // standard error.
  return RunCommand({"/usr/bin/python3", "-c", script, bus.Address(), name});
}

TEST(PrivateBusTest, PermissivePolicyLetsAnyoneOwnNames) {
  auto bus = PrivateBus::Start();
  auto r = OwnName(*bus, "com.example.Anything");
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "1\n");  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

TEST(PrivateBusTest, StrictPolicyWithAnIncludedFileGrantsOnlyWhatTheFileSays) {
  TempDir dir;
  WriteFile(dir / "allow.conf",
            "<busconfig><policy context=\"default\"><allow own=\"com.example.Allowed\"/>"
            "</policy></busconfig>\n");
  PrivateBus::Options options;
  options.permissive = false;
  options.includeFiles = {dir / "allow.conf"};
  auto bus = PrivateBus::Start(options);
  EXPECT_EQ(OwnName(*bus, "com.example.Allowed").output, "1\n");
  auto denied = OwnName(*bus, "com.example.Other");
  EXPECT_NE(denied.status, 0);
  EXPECT_NE(denied.errors.find("AccessDenied"), std::string::npos) << denied.errors;
}

TEST(PrivateBusTest, ActivatesServicesFromTheServiceFolder) {
  TempDir dir;
  // The activated program owns the name and then only sleeps: it would outlive its bus.
  WriteFile(dir / "owner.py",
            "import dbus,os,time\n"
            "b=dbus.bus.BusConnection(os.environ['DBUS_STARTER_ADDRESS'])\n"
            "b.request_name('com.example.Activated')\n"
            "time.sleep(600)\n");
  WriteFile(dir / "services/com.example.Activated.service",
            "[D-BUS Service]\nName=com.example.Activated\nExec=/usr/bin/python3 " +
                (dir / "owner.py") + "\nUser=root\n");
  PrivateBus::Options options;
  options.serviceDir = dir / "services";
  auto bus = PrivateBus::Start(options);
  // "su" is the signature of the two arguments, a name and flags (0). The bus answers once the
  // name is owned, so the program is already running when pgrep looks for it.
  auto r =
      Busctl(*bus, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "StartServiceByName", "su", "com.example.Activated", "0"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "u 1\n");  // DBUS_START_REPLY_SUCCESS
  EXPECT_NE(ReadFile(bus->LogPath()).find("Successfully activated"), std::string::npos);
  // The activated service goes with the bus.
  auto owner = RunCommand({"pgrep", "-f", dir / "owner.py"});
  ASSERT_EQ(owner.status, 0);
  // pgrep prints one pid per line and stoi stops at the first newline, so the first match is
  // followed.
  const pid_t pid = std::stoi(owner.output);
  bus.reset();
  // The service is not this process's child, so its end is polled for. Ten seconds is far below
  // its 600-second sleep, so the test cannot pass by the script finishing on its own.
  EXPECT_TRUE(PollUntil(std::chrono::seconds(10), [&] {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the name in parentheses, as in "42 (python3) Z 1": a zombie has
    // ended and only awaits its parent.
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

TEST(PrivateBusTest, LetsRootMonitorTheTraffic) {
  auto bus = PrivateBus::Start();
  auto monitor = Process::StartOrDie(
      {{"/usr/bin/dbus-monitor", "--address", bus->Address(), "--monitor"}, {}, {}});
  ASSERT_TRUE(PollUntil(std::chrono::seconds(30),
                        [&] {
                          // Poke the bus until the monitor shows the pokes: it is then attached.
                          Busctl(*bus, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId"});
                          return monitor->Stdout().find("member=GetId") != std::string::npos;
                        }))
      << monitor->Stdout() << monitor->Stderr();
}

TEST(ScopedEnvTest, SetsAndRestores) {
  setenv("HARDENIX_SCOPED_ENV_TEST", "before", 1);
  {
    ScopedEnv env("HARDENIX_SCOPED_ENV_TEST", "inside");
    EXPECT_STREQ(std::getenv("HARDENIX_SCOPED_ENV_TEST"), "inside");
    // Destructors run in reverse order: gone puts "inside" back first, then env puts "before"
    // back.
    ScopedEnv gone("HARDENIX_SCOPED_ENV_TEST", std::nullopt);
    EXPECT_EQ(std::getenv("HARDENIX_SCOPED_ENV_TEST"), nullptr);
  }
  EXPECT_STREQ(std::getenv("HARDENIX_SCOPED_ENV_TEST"), "before");
  unsetenv("HARDENIX_SCOPED_ENV_TEST");
  {
    auto bus = PrivateBus::Start();
    // Declared after bus, env is destroyed first, so the variable stops naming the bus before the
    // bus goes.
    auto env = ScopedEnv::SystemBus(*bus);
    EXPECT_EQ(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus->Address());
  }
}

}  // namespace
}  // namespace hardenix::support
