// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared fixture of the framework's bus tests: one private dbus-daemon per test suite, and per
// test a Service on a connection of its own plus a client connection that calls it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/queue.h"
#include "hardenix/dbusutil/service.h"
#include "tests/support/private_bus.h"

namespace hardenix::dbusutil::testing {

class BusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = support::PrivateBus::Start().release(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    serverConn_ = Open();
    service_ = Service::Create(serverConn_);
    client_ = Open();
  }
  // Lets calls that other processes (busctl, gdbus) left behind finish before the test's
  // objects are destroyed.
  void TearDown() override {
    for (int i = 0; i < 3000 && serverConn_ && serverConn_->CallsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static std::shared_ptr<bus::Connection> Open() {
    auto conn = bus::Connection::Open(bus_->Address());
    if (!conn) ADD_FAILURE() << "cannot connect: " << conn.error().text();
    return conn ? conn.value() : nullptr;
  }

  // Calls path/interface.member on the service from the client connection.
  bus::Result<bus::Message> Call(const std::string& path, const std::string& iface,
                                 const std::string& member, std::vector<bus::Variant> args = {}) {
    return client_->Call({serverConn_->UniqueName(), path, iface, member, std::move(args)});
  }

  // The D-Bus error name of a failed call, or "" when it succeeded.
  static std::string ErrorName(const bus::Result<bus::Message>& r) {
    if (r.ok()) return "";
    return r.error().received() ? r.error().name() : "(transport) " + r.error().text();
  }

  static std::string Text(const bus::Result<void>& err) {
    return err ? "(no error)" : err.error().text();
  }

  // From now on the client receives the service connection's signals into serviceSignals_ (and
  // only those: the driver sends the client signals of its own).
  void ReceiveServiceSignals() {
    client_->AddSignalSink([this, from = serverConn_->UniqueName()](const bus::Message& m) {
      if (m.sender == from) serviceSignals_.Push(m);
    });
    std::string rule = "type='signal',sender='" + serverConn_->UniqueName() + "'";
    auto added = client_->Call({"org.freedesktop.DBus",
                                "/org/freedesktop/DBus",
                                "org.freedesktop.DBus",
                                "AddMatch",
                                {bus::Variant::String(rule)}});
    ASSERT_TRUE(added) << added.error().text();
  }
  // The next signal from the service (a failure and an empty message after 30 s).
  bus::Message NextServiceSignal() {
    auto m = serviceSignals_.PopFor(std::chrono::seconds(30));
    if (!m) ADD_FAILURE() << "no signal arrived";
    return m.value_or(bus::Message{});
  }

  static support::PrivateBus* bus_;
  bus::Queue<bus::Message> serviceSignals_;  // outlives the client that fills it
  std::shared_ptr<bus::Connection> serverConn_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<bus::Connection> client_;
};

inline support::PrivateBus* BusTest::bus_ = nullptr;

}  // namespace hardenix::dbusutil::testing
