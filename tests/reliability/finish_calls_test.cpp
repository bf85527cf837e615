// SPDX-License-Identifier: LGPL-2.1-or-later
// The quit sequence of a bus service, on a real private bus with a short idle check: when the
// auto-quit ends Wait while calls are still running or queued, the service gives up its name
// (new callers no longer reach it) and FinishCalls lets every accepted call finish and be
// answered before the process exits.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/service.h"
#include "tests/reliability/call_gate.h"
#include "tests/support/private_bus.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace hardenix::reliability {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "com.example.Quitting";
constexpr char kPath[] = "/com/example/Quitting";
constexpr char kIface[] = "com.example.Quitting";
constexpr auto kWait = 30s;
// Served by the exiting server (exiting_server.cpp).
constexpr char kExitingPath[] = "/com/example/Exiting";
constexpr char kExitingIface[] = "com.example.Exiting";

// This process's environment, for a child that should run as the test does (a sanitizer
// build's options included).
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

class FinishCallsTest : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = support::PrivateBus::Start();
    server_ = Open();
    client_ = Open();
    ASSERT_TRUE(server_->Export(kPath, kIface, {{"Hold", gate_.HoldMethod()}}));
    service_ = dbusutil::Service::Create(server_);
    ASSERT_TRUE(service_->RequestName(kName));
  }
  void TearDown() override { gate_.Open(); }

  std::shared_ptr<bus::Connection> Open() {
    auto conn = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? conn.value() : nullptr;
  }
  std::future<bus::Result<bus::Message>> HoldAsync(uint32_t n) {
    return std::async(std::launch::async, [this, n] {
      return client_->Call({kName, kPath, kIface, "Hold", {bus::Variant::Uint32(n)}});
    });
  }
  // Runs Wait with a 100 ms idle check whose predicate always agrees.
  void WaitForAutoQuit() {
    service_->SetAutoQuitHandler(100ms, [] { return true; });
    service_->Wait();
  }

  std::unique_ptr<support::PrivateBus> bus_;
  std::shared_ptr<bus::Connection> server_, client_;
  std::shared_ptr<dbusutil::Service> service_;
  CallGate gate_;
};

// Running and queued calls (one worker, so all but one wait in the queue) outlive the auto-quit
// and are all answered, in order, after the name is gone.
TEST_F(FinishCallsTest, RunningAndQueuedCallsAreAnsweredAfterTheNameIsReleased) {
  constexpr int kCalls = 5;
  server_->SetMaxWorkers(1);
  std::vector<std::future<bus::Result<bus::Message>>> calls;
  for (uint32_t i = 0; i < kCalls; ++i) calls.push_back(HoldAsync(i));
  ASSERT_TRUE(gate_.WaitForWaiting(1, kWait));
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return server_->CallsInFlight() == kCalls; }));

  WaitForAutoQuit();
  ASSERT_TRUE(service_->ReleaseName(kName));
  EXPECT_FALSE(bus_->HasOwner(kName));
  EXPECT_EQ(server_->CallsInFlight(), size_t{kCalls});
  // A caller arriving now finds no service under the name.
  auto late = client_->Call({kName, kPath, kIface, "Hold", {bus::Variant::Uint32(99)}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().name(), "org.freedesktop.DBus.Error.ServiceUnknown");

  auto finished = std::async(std::launch::async, [this] { return server_->FinishCalls(kWait); });
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);  // still held
  gate_.Open();
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(server_->CallsInFlight(), 0u);
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->body, std::vector<bus::Variant>{bus::Variant::Uint32(i)});
  }
}

// The replies are on the wire when FinishCalls returns: a server process that ends with _exit
// right after it (no connection teardown, as at the daemon's idle exit) loses none of them.
TEST_F(FinishCallsTest, RepliesAreWrittenBeforeFinishCallsReturns) {
  constexpr uint32_t kCalls = 50;
  constexpr char kOther[] = "com.example.Exiting";
  auto server = support::Process::StartOrDie(
      {{EXITING_SERVER, bus_->Address(), kOther, std::to_string(kCalls)}, Environment(), {}});
  ASSERT_TRUE(server->WaitForLine("ready", kWait)) << server->Stderr();
  std::vector<std::future<bus::Result<bus::Message>>> replies;
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = std::make_shared<std::promise<bus::Result<bus::Message>>>();
    replies.push_back(reply->get_future());
    client_->CallAsync({kOther, kExitingPath, kExitingIface, "Hold", {bus::Variant::Uint32(i)}},
                       [reply](bus::Result<bus::Message> r) { reply->set_value(std::move(r)); });
  }
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().text() << "\n" << server->Stderr();
    EXPECT_EQ(reply->body, std::vector<bus::Variant>{bus::Variant::Uint32(i)});
  }
  EXPECT_EQ(server->WaitExit(kWait), 0) << server->Stderr();
}

// A call that never ends bounds FinishCalls by its limit; with nothing in flight it succeeds.
TEST_F(FinishCallsTest, TheLimitBoundsTheWait) {
  EXPECT_TRUE(server_->FinishCalls(kWait));
  auto held = HoldAsync(1);
  ASSERT_TRUE(gate_.WaitForWaiting(1, kWait));
  EXPECT_FALSE(server_->FinishCalls(100ms));
  EXPECT_EQ(server_->CallsInFlight(), 1u);
  gate_.Open();
  EXPECT_TRUE(held.get().ok());
}

}  // namespace
}  // namespace hardenix::reliability
