// SPDX-License-Identifier: LGPL-2.1-or-later
// The session bus: the process-wide connection and private ones, found through
// DBUS_SESSION_BUS_ADDRESS or the user's runtime folder, on a private session-type dbus-daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hardenix/bus/connection.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace hardenix::bus {
namespace {

constexpr char kMarker[] = "com.example.OnlyOnThisBus";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : bus_(support::PrivateBus::Start({.session = true})) {
    // A name owned on this bus only: a connection that sees it is connected here.
    auto owner = Connection::Open(bus_->Address());
    EXPECT_TRUE(owner.ok());
    markerOwner_ = *owner;
    auto reply = markerOwner_->Call(
        DriverCall("RequestName", {Variant::String(kMarker), Variant::Uint32(0)}));
    EXPECT_TRUE(reply.ok());
  }

  static MethodCall DriverCall(const std::string& member, std::vector<Variant> args) {
    return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
            std::move(args)};
  }
  // Whether `conn` is connected to this test's bus.
  static bool ReachesTheBus(Connection& conn) {
    auto reply = conn.Call(DriverCall("NameHasOwner", {Variant::String(kMarker)}));
    return reply.ok() && reply->body == std::vector<Variant>{Variant::Bool(true)};
  }

  std::unique_ptr<support::PrivateBus> bus_;
  std::shared_ptr<Connection> markerOwner_;
};

// The only test that uses the process-wide session connection: it outlives this test's bus.
TEST_F(SessionTest, SessionConnectionIsSharedAndHonoursTheAddress) {
  static bool ranBefore = false;  // e.g. --gtest_repeat: the connection is already made
  if (std::exchange(ranBefore, true)) GTEST_SKIP() << "the session connection exists already";
  auto env = support::ScopedEnv::SessionBus(*bus_);
  std::vector<std::future<Result<std::shared_ptr<Connection>>>> asked;
  for (int i = 0; i < 4; ++i) asked.push_back(std::async(std::launch::async, Connection::Session));
  std::set<std::shared_ptr<Connection>> got;
  for (auto& answer : asked) {
    auto conn = answer.get();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    got.insert(*conn);
  }
  ASSERT_EQ(got.size(), 1u) << "every thread gets the one connection";
  EXPECT_TRUE(ReachesTheBus(**got.begin()));
}

// Without DBUS_SESSION_BUS_ADDRESS the user's bus is the socket "bus" in XDG_RUNTIME_DIR, whose
// path may hold bytes that an address must escape.
TEST_F(SessionTest, OpenSessionFindsTheBusThroughTheEnvironment) {
  support::TempDir runtimeDir("hardenix run,dir;=");
  ASSERT_EQ(symlink(bus_->SocketPath().c_str(), (runtimeDir / "bus").c_str()), 0);
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> runtime;
    std::string error;  // empty: connects to the bus
  } cases[] = {
      {"address", bus_->Address(), std::nullopt, ""},
      {"address before runtime folder", bus_->Address(), "/nonexistent", ""},
      {"runtime folder", std::nullopt, runtimeDir.Path(), ""},
      {"empty address", "", runtimeDir.Path(), ""},
      {"neither", std::nullopt, std::nullopt,
       "connecting to the session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is "
       "set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto conn = Connection::OpenSession();
    if (!c.error.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(ReachesTheBus(**conn));
    EXPECT_NE((*conn)->UniqueName(), markerOwner_->UniqueName());
  }
}

}  // namespace
}  // namespace hardenix::bus
