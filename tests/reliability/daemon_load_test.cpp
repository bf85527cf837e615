// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon binary under load, in its mount namespace on a private bus: a flood of Enable calls
// held in the authority stays within the worker cap (threads, memory), leaves workers for Status
// and is answered in full.
#include <future>
#include <iostream>

#include "tests/e2e/daemon_fixture.h"
#include "tests/reliability/proc_status.h"

namespace hardenix::reliability {
namespace {

using e2e::CallDaemonAsync;
using e2e::kStateFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The bus lets one connection wait for at most 128 replies at once, so the flood comes from
// several client connections.
constexpr int kConnections = 10;
constexpr int kCallsPerConnection = 100;
constexpr int kCalls = kConnections * kCallsPerConnection;
// Threads beside the workers: main, the bus I/O thread, the auto-quit check, spare.
constexpr long kOtherThreads = 6;
constexpr long kRssLimitKiB = 64 * 1024 * kSanitizerMemoryFactor;

class DaemonLoadTest : public e2e::DaemonTest {
 protected:
  std::shared_ptr<bus::Connection> Connect() {
    auto conn = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? conn.value() : nullptr;
  }
};

TEST_F(DaemonLoadTest, AFloodOfHeldEnableCallsStaysWithinTheCapAndIsAnsweredInFull) {
  box_.PutFile(kStateFile, "open");  // Enable(true) then succeeds without a run
  StartDaemon();
  const ProcStatus idle = ReadProcStatus(daemon_->Pid()).value();
  authority_->SetDelay(seconds(5));
  std::vector<std::shared_ptr<bus::Connection>> conns;
  std::vector<std::future<e2e::Answer>> answers;
  for (int c = 0; c < kConnections; ++c) {
    conns.push_back(Connect());
    ASSERT_NE(conns.back(), nullptr);
    for (int i = 0; i < kCallsPerConnection; ++i) {
      answers.push_back(CallDaemonAsync(*conns.back(), "Enable", e2e::EnableArgs(true)));
    }
  }
  // One method's calls take at most the flood share of the workers.
  const size_t cap = bus::Connection::kFloodWorkers;
  ASSERT_TRUE(authority_->WaitForRequests(cap, seconds(60)));
  // While the first calls are held, the others wait in the queue: the authority sees no more
  // than that share, and the threads and memory stay bounded. Status still finds a worker.
  for (int i = 0; i < 3; ++i) {
    auto status = CallDaemonAsync(*client_, "Status", {});
    ASSERT_EQ(status.wait_for(seconds(30)), std::future_status::ready);
    EXPECT_EQ(status.get().out, std::vector<bus::Variant>{bus::Variant::String("open")});
  }
  ProcStatus peak = idle;
  for (int i = 0; i < 10; ++i) {
    const ProcStatus now = ReadProcStatus(daemon_->Pid()).value();
    peak.threads = std::max(peak.threads, now.threads);
    peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(authority_->Requests().size(), cap);
  EXPECT_LE(peak.threads,
            idle.threads + static_cast<long>(bus::Connection::kMaxWorkers) + kOtherThreads);
  EXPECT_LT(peak.rssKiB, kRssLimitKiB);
  authority_->SetDelay(milliseconds(0));
  int ok = 0;
  for (auto& a : answers) {
    e2e::Answer got = a.get();
    ok += got.ok();
    if (!got.ok()) ADD_FAILURE() << got.errorName << ": " << got.errorText;
  }
  EXPECT_EQ(ok, kCalls);
  EXPECT_EQ(authority_->Requests().size(), static_cast<size_t>(kCalls));
  const ProcStatus after = ReadProcStatus(daemon_->Pid()).value();
  std::cout << "flood of " << kCalls << " held Enable calls, cap " << cap << ": threads idle "
            << idle.threads << ", peak " << peak.threads << "; RSS idle " << idle.rssKiB
            << " KiB, peak " << peak.rssKiB << " KiB, after " << after.rssKiB << " KiB\n";
}

}  // namespace
}  // namespace hardenix::reliability
