// The quit sequence of a bus service, on a real private bus with a short idle check: when the
// auto-quit ends Wait while calls are still running or queued, the service gives up its name
// (new callers no longer reach it) and FinishCalls lets every accepted call finish and be
// answered before the process would exit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "lib/bus/connection.h"
#include "lib/dbusutil/service.h"
#include "tests/support/caller.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "com.example.Quitting";
constexpr char kPath[] = "/com/example/Quitting";
constexpr char kIface[] = "com.example.Quitting";
constexpr auto kWait = 30s;

// Calls to Hold block until Open; each answers its own argument.
class Gate {
 public:
  bus::Reply Pass(const bus::Message& call) {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return bus::Reply{call.body, {}};
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

class FinishCallsTest : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = support::PrivateBus::Start();
    server_ = Open();
    client_ = Open();
    bus::Method hold;
    hold.busMethod = true;
    hold.inSignatures = {"u"};
    hold.outSignatures = {"u"};
    hold.invoke = [this](const bus::Message& call) { return gate_.Pass(call); };
    ASSERT_FALSE(server_->Export(kPath, kIface, {{"Hold", hold}}));
    service_ = dbusutil::Service::NewService(server_);
    ASSERT_FALSE(service_->RequestName(kName));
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
  Gate gate_;
};

// Running and queued calls (one worker, so all but one wait in the queue) outlive the auto-quit
// and are all answered, in order, after the name is gone.
TEST_F(FinishCallsTest, RunningAndQueuedCallsAreAnsweredAfterTheNameIsReleased) {
  constexpr int kCalls = 5;
  server_->SetMaxWorkers(1);
  std::vector<std::future<bus::Result<bus::Message>>> calls;
  for (uint32_t i = 0; i < kCalls; ++i) calls.push_back(HoldAsync(i));
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  ASSERT_TRUE(support::PollUntil(kWait, [&] { return server_->CallsInFlight() == kCalls; }));

  WaitForAutoQuit();
  ASSERT_FALSE(service_->ReleaseName(kName));
  EXPECT_FALSE(bus_->HasOwner(kName));
  EXPECT_EQ(server_->CallsInFlight(), size_t{kCalls});
  // A caller arriving now finds no service under the name.
  auto late = client_->Call({kName, kPath, kIface, "Hold", {bus::Variant::Uint32(99)}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().BusError()->name, "org.freedesktop.DBus.Error.ServiceUnknown");

  auto finished = std::async(std::launch::async, [this] { return server_->FinishCalls(kWait); });
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);  // still held
  gate_.Open();
  EXPECT_TRUE(finished.get());
  EXPECT_EQ(server_->CallsInFlight(), 0u);
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->body, std::vector<bus::Variant>{bus::Variant::Uint32(i)});
  }
}

// The replies are on the wire when FinishCalls returns: a server process that ends right
// after it (no connection teardown, as at exit) loses none of them.
TEST_F(FinishCallsTest, RepliesAreWrittenBeforeFinishCallsReturns) {
  // The server runs in a child forked from this multi-threaded process; about one run in four
  // the child loses its bus name before the calls arrive, so the result says nothing yet. Kept
  // here, skipped, until the server moves into a program of its own started with exec.
  GTEST_SKIP() << "flaky: forked server in a multi-threaded test process";
  constexpr int kCalls = 50;
  constexpr char kOther[] = "com.example.Exiting";
  const std::string address = bus_->Address();
  auto server = std::async(std::launch::async, [&] {
    return support::RunAs(0, 0, [&]() -> support::CallerResult {
      auto conn = bus::Connection::Open(address);
      if (!conn.ok()) return {2, conn.error().Text()};
      Gate gate;
      bus::Method hold;
      hold.busMethod = true;
      hold.inSignatures = {"u"};
      hold.outSignatures = {"u"};
      hold.invoke = [&gate](const bus::Message& call) { return gate.Pass(call); };
      (void)conn.value()->Export(kPath, kIface, {{"Hold", hold}});
      auto service = dbusutil::Service::NewService(conn.value());
      if (auto err = service->RequestName(kOther)) return {3, err->Text()};
      if (!gate.WaitForWaiting(kCalls)) return {4, "calls did not arrive"};
      gate.Open();
      const bool finished = conn.value()->FinishCalls(kWait);
      // Never closed: the child ends with _exit right after reporting, as a process exits,
      // with no connection teardown that could still send something.
      new std::shared_ptr<bus::Connection>(conn.value());
      return {finished ? 0 : 5, ""};
    });
  });
  ASSERT_TRUE(bus_->WaitForName(kOther, kWait));
  std::vector<std::future<bus::Result<bus::Message>>> calls;
  for (uint32_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i, kOther] {
      return client_->Call({kOther, kPath, kIface, "Hold", {bus::Variant::Uint32(i)}});
    }));
  }
  for (uint32_t i = 0; i < kCalls; ++i) {
    auto reply = calls[i].get();
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.error().Text();
    EXPECT_EQ(reply->body, std::vector<bus::Variant>{bus::Variant::Uint32(i)});
  }
  EXPECT_EQ(server.get().code, 0);
}

// A call that never ends bounds FinishCalls by its limit; with nothing in flight it succeeds.
TEST_F(FinishCallsTest, TheLimitBoundsTheWait) {
  EXPECT_TRUE(server_->FinishCalls(kWait));
  auto held = HoldAsync(1);
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  EXPECT_FALSE(server_->FinishCalls(100ms));
  EXPECT_EQ(server_->CallsInFlight(), 1u);
  gate_.Open();
  EXPECT_TRUE(held.get().ok());
}

}  // namespace
}  // namespace reliability
