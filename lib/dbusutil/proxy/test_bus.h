// Test helpers for client-side bus code: a private bus with named connections, and small
// method-table builders for test services.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/bus/connection.h"
#include "tests/support/private_bus.h"

namespace proxy::testing {

// A fresh private bus and a way to open connections to it.
class TestBus {
 public:
  TestBus() : bus_(support::PrivateBus::Start()) {}

  // A new connection; fails the test binary when the bus cannot be reached.
  std::shared_ptr<bus::Connection> Connect() const {
    auto conn = bus::Connection::Open(bus_->Address());
    if (!conn.ok()) {
      ADD_FAILURE() << "cannot connect to the private bus: " << conn.error().Text();
      std::abort();
    }
    return *conn;
  }

  // Claims `name` for `conn` (replacing an owner that allows it).
  static void Own(bus::Connection& conn, const std::string& name) {
    CallDriver(conn, "RequestName", {bus::Variant::String(name), bus::Variant::Uint32(2)});
  }
  // Asks the bus to route the signals matching `rule` to `conn`.
  static void AddMatch(bus::Connection& conn, const std::string& rule) {
    CallDriver(conn, "AddMatch", {bus::Variant::String(rule)});
  }
  static void CallDriver(bus::Connection& conn, const std::string& member,
                         std::vector<bus::Variant> args) {
    auto reply = conn.Call({.destination = "org.freedesktop.DBus",
                            .path = "/org/freedesktop/DBus",
                            .interface = "org.freedesktop.DBus",
                            .member = member,
                            .args = std::move(args)});
    ASSERT_TRUE(reply.ok()) << member << ": " << reply.error().Text();
  }

  const support::PrivateBus& Bus() const { return *bus_; }

 private:
  std::unique_ptr<support::PrivateBus> bus_;
};

}  // namespace proxy::testing
