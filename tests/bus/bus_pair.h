// SPDX-License-Identifier: LGPL-2.1-or-later
// A private dbus-daemon with two connections on it: one serves, the other calls it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hardenix/bus/connection.h"
#include "tests/support/private_bus.h"

namespace hardenix::bus_test {

struct BusPair {
  std::unique_ptr<support::PrivateBus> bus = support::PrivateBus::Start();
  std::shared_ptr<bus::Connection> server = Open();
  std::shared_ptr<bus::Connection> client = Open();

  // A call from the client to the server, failing after 30 s rather than hanging.
  bus::Result<bus::Message> Call(const std::string& path, const std::string& iface,
                                 const std::string& member, std::vector<bus::Variant> args = {}) {
    bus::MethodCall call{server->UniqueName(), path, iface, member, std::move(args)};
    call.timeoutUsec = 30'000'000;
    return client->Call(std::move(call));
  }

 private:
  std::shared_ptr<bus::Connection> Open() {
    auto conn = bus::Connection::Open(bus->Address());
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().text());
    return conn.ok() ? conn.value() : nullptr;
  }
};

}  // namespace hardenix::bus_test
