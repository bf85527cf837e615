// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenixctl's view of the daemon on the bus: running while its name has an owner,
// activatable while only a service file names it, else not installed. Real private buses.
#include <gtest/gtest.h>

#include <string>

#include "hardenixctl/client.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

using namespace hardenix;

namespace {

using ctl::DaemonPresence;

// Runs one table of cases against two private buses, one started with a directory holding a
// service file and one without. Each case asks ctl::FindDaemon through a fresh connection, and the
// owner case first claims the daemon's name from a second connection. The cases share the buses,
// so their order matters.
constexpr auto kTimeout = std::chrono::seconds(60);

// A connection to `bus`, or the test's end.
std::shared_ptr<bus::Connection> Connect(const support::PrivateBus& bus) {
  auto conn = bus::Connection::Open(bus.Address());
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the caller's own assertion on the null pointer stops the test.
  EXPECT_TRUE(conn.ok()) << conn.error().text();
  return conn.ok() ? conn.value() : nullptr;
}

TEST(DaemonPresenceTest, RunningActivatableOrNotInstalled) {
  support::TempDir services("hardenix-services-");
  support::WriteFile(services.Path() + "/com.velmor.daemon.Hardenix.service",
                     "[D-BUS Service]\nName=com.velmor.daemon.Hardenix\nExec=/bin/false\n"
                     "User=root\n");
  auto activating = support::PrivateBus::Start({.serviceDir = services.Path()});
  auto plain = support::PrivateBus::Start();
  struct Case {
    const char* name;
    const support::PrivateBus& bus;
    bool owned;
    DaemonPresence want;
  };
  // The owner case comes last because it reuses the plain bus, which the first case needs without
  // an owner.
  const Case cases[] = {
      {"no service file, no owner", *plain, false, DaemonPresence::kNotInstalled},
      {"service file, no owner", *activating, false, DaemonPresence::kActivatable},
      {"owner", *plain, true, DaemonPresence::kRunning},
  };
  // Declared outside the loop so that the connection owning the name stays open while FindDaemon
  // looks.
  std::shared_ptr<bus::Connection> owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned) {
      owner = Connect(c.bus);
      ASSERT_TRUE(owner);
      proxy::ObjectProxy driver(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus");
      auto reply = driver.CallMethod<uint32_t>("org.freedesktop.DBus", "RequestName",
                                               std::string(ctl::kBusName), uint32_t(0));
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      // In the D-Bus specification, reply 1 to RequestName means primary owner; a queued request
      // would get 2.
      ASSERT_EQ(*reply, 1u) << "not the primary owner";
    }
    auto conn = Connect(c.bus);
    ASSERT_TRUE(conn);
    auto presence = ctl::FindDaemon(conn, kTimeout);
    ASSERT_TRUE(presence.ok()) << presence.error().text();
    EXPECT_EQ(ctl::PresenceWord(*presence), ctl::PresenceWord(c.want));
  }
}

}  // namespace
