// SPDX-License-Identifier: LGPL-2.1-or-later
// The debug logger, seen from outside: the environment is read once, at process start. And a
// program that only serves, on the system bus or on the session bus.
#include "dbusutil/dbusutil.h"

#include <gtest/gtest.h>

#include "hardenix/bus/connection.h"
#include "tests/support/command.h"
#include "tests/support/private_bus.h"
#include "tests/support/process.h"

namespace hardenix::dbusutil {
namespace {

TEST(DebugLogger, OnlyExactlyOneAtStartTurnsItOn) {
  support::ScopedEnv clean("DEBUG_DBUSUTIL", std::nullopt);
  struct Case {
    std::vector<std::string> env;
    bool writes;
  };
  const Case cases[] = {
      {{"DEBUG_DBUSUTIL=1"}, true},
      {{}, false},  // unset; the probe sets it to "1" after start, which changes nothing
      {{"DEBUG_DBUSUTIL="}, false},
      {{"DEBUG_DBUSUTIL=true"}, false},
      {{"DEBUG_DBUSUTIL=01"}, false},
      {{"DEBUG_DBUSUTIL=1 "}, false},
      {{"DEBUG_DBUSUTIL=0"}, false},
  };
  for (const auto& c : cases) {
    auto r = support::RunCommand({DBUSUTIL_PROBE, "log"}, c.env);
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string line = r.output.substr(0, r.output.find('\n'));
    std::string want = c.writes ? "[dbusutil]dbusutil_probe.cpp:" + line + ": probe 7\n" : "";
    EXPECT_EQ(r.errors, want) << (c.env.empty() ? "unset" : c.env[0]);
  }
}

// ServeOnSystemBus and ServeOnSessionBus serve on the bus they name, found through the
// environment, and on that bus only.
TEST(ServeOnBus, EachServesOnItsOwnBus) {
  auto system = support::PrivateBus::Start();
  auto session = support::PrivateBus::Start({.session = true});
  constexpr char kName[] = "com.example.Served";
  struct Case {
    const char* bus;
    const support::PrivateBus& servedOn;
    const support::PrivateBus& other;
  } cases[] = {{"system", *system, *session}, {"session", *session, *system}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    auto server =
        support::Process::StartOrDie({.argv = {DBUSUTIL_PROBE, "serve", c.bus, kName},
                                      .env = {"DBUS_SYSTEM_BUS_ADDRESS=" + system->Address(),
                                              "DBUS_SESSION_BUS_ADDRESS=" + session->Address()},
                                      .childSetup = nullptr});
    ASSERT_TRUE(c.servedOn.WaitForName(kName, std::chrono::seconds(30))) << server->Stderr();
    EXPECT_FALSE(c.other.HasOwner(kName));
    auto client = bus::Connection::Open(c.servedOn.Address());
    ASSERT_TRUE(client.ok());
    auto doubled =
        (*client)->Call({kName, "/probe", "test.Probe", "Double", {bus::Variant::Int32(21)}});
    ASSERT_TRUE(doubled.ok()) << doubled.error().text();
    EXPECT_EQ(doubled->body, std::vector<bus::Variant>{bus::Variant::Int32(42)});
  }
}

}  // namespace
}  // namespace hardenix::dbusutil
