// SPDX-License-Identifier: LGPL-2.1-or-later
// Test helpers for client-side bus code: a private bus and connections to it, and a monitor
// that sees the AddMatch and RemoveMatch calls reaching the bus driver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/queue.h"
#include "tests/support/private_bus.h"
#include "tests/support/process.h"

namespace hardenix::proxy::testing {

// What callbacks report, as text, for the test thread to wait on. Waits give up after a
// generous deadline so that a broken dispatch fails the test instead of hanging it.
class Events {
 public:
  void Add(std::string event) { queue_->Push(std::move(event)); }
  // The events before `last`, waiting for `last` to arrive.
  std::vector<std::string> Until(const std::string& last) {
    std::vector<std::string> seen;
    while (auto event = queue_->PopFor(std::chrono::seconds(20))) {
      if (*event == last) return seen;
      seen.push_back(*event);
    }
    ADD_FAILURE() << "no " << last << " after " << ::testing::PrintToString(seen);
    return seen;
  }
  // The events reported so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> seen;
    while (auto event = queue_->TryPop()) seen.push_back(*event);
    return seen;
  }

 private:
  std::shared_ptr<bus::Queue<std::string>> queue_ = std::make_shared<bus::Queue<std::string>>();
};

// A fresh private bus and a way to open connections to it.
class TestBus {
 public:
  TestBus() : bus_(support::PrivateBus::Start()) {}

  // A new connection; fails the test binary when the bus cannot be reached.
  std::shared_ptr<bus::Connection> Connect() const {
    auto conn = bus::Connection::Open(bus_->Address());
    if (!conn.ok()) {
      ADD_FAILURE() << "cannot connect to the private bus: " << conn.error().text();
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
    ASSERT_TRUE(reply.ok()) << member << ": " << reply.error().text();
  }

  const support::PrivateBus& Bus() const { return *bus_; }

 private:
  std::unique_ptr<support::PrivateBus> bus_;
};

// Watches the bus with dbus-monitor (a monitor connection made through BecomeMonitor) and
// counts the match-rule calls of every client.
class MatchMonitor {
 public:
  explicit MatchMonitor(const TestBus& bus) : probe_(bus.Connect()) {
    monitor_ = support::Process::StartOrDie(
        {.argv = {"/usr/bin/dbus-monitor", "--address", bus.Bus().Address(),
                  "type='method_call',interface='org.freedesktop.DBus',member='AddMatch'",
                  "type='method_call',interface='org.freedesktop.DBus',member='RemoveMatch'"},
         .env = {},
         .childSetup = nullptr});
    // The monitor is ready once it reports a call of ours.
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (TrySync(std::chrono::milliseconds(200))) return;
    }
    ADD_FAILURE() << "dbus-monitor never became ready: " << monitor_->Stderr();
  }

  // How many `member` ("AddMatch" or "RemoveMatch") calls for `rule` reached the bus, counting
  // everything sent before this call.
  int Count(const std::string& member, const std::string& rule) {
    EXPECT_TRUE(TrySync(std::chrono::seconds(20))) << "dbus-monitor stopped reporting";
    std::istringstream lines(monitor_->Stdout());
    std::string line;
    int count = 0;
    bool wanted = false;
    while (std::getline(lines, line)) {
      if (wanted && line == "   string \"" + rule + "\"") ++count;
      wanted =
          line.find("member=" + member) != std::string::npos && line.rfind("method call", 0) == 0;
    }
    return count;
  }
  int Adds(const std::string& rule) { return Count("AddMatch", rule); }
  int Removes(const std::string& rule) { return Count("RemoveMatch", rule); }

 private:
  // Sends a match-rule call of our own and waits until the monitor has printed it; the bus
  // delivers in order, so everything sent before has been printed too.
  bool TrySync(std::chrono::milliseconds timeout) {
    std::string rule = "type='signal',member='Sync" + std::to_string(++syncs_) + "'";
    TestBus::AddMatch(*probe_, rule);
    return monitor_->WaitForOutput("\"" + rule + "\"", timeout);
  }

  std::shared_ptr<bus::Connection> probe_;
  std::unique_ptr<support::Process> monitor_;
  int syncs_ = 0;
};

}  // namespace hardenix::proxy::testing
