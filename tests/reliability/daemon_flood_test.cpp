// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon binary against hostile floods, in its mount namespace on a private bus: calls that
// carry file descriptors, Enable calls with huge passwords held at a slow authority, and one
// user's flood of held Enable calls over several connections. The daemon stays up and small,
// refuses what is beyond its bounds at once, and root's calls still go through promptly.
// Each test prints the daemon's resident memory, descriptors and threads before, during and
// after the flood, and Status latency during it.
#include <sys/resource.h>

#include <future>
#include <iostream>

#include "tests/e2e/daemon_fixture.h"
#include "tests/reliability/proc_status.h"

namespace hardenix::reliability {
namespace {

using e2e::Answer;
using e2e::CallDaemonAsync;
using e2e::kStateFile;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

std::string Figures(const ProcStatus& s) {
  return "RSS " + std::to_string(s.rssKiB) + " KiB, " + std::to_string(s.fds) + " fds, " +
         std::to_string(s.threads) + " threads";
}

class DaemonFloodTest : public e2e::DaemonTest {
 protected:
  std::shared_ptr<bus::Connection> Connect() {
    auto conn = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? conn.value() : nullptr;
  }
  ProcStatus Now() const { return ReadProcStatus(daemon_->Pid()).value_or(ProcStatus{}); }
  // Status on the fixture's client, with the time it took.
  std::pair<Answer, milliseconds> TimedStatus() {
    const auto start = Clock::now();
    Answer a = Call("Status");
    return {a, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
  }
  // The highest of each figure over `samples` samples 50 ms apart, with the latencies of Status
  // calls between them, each of which must answer `state`.
  ProcStatus Peak(int samples, const std::string& state, std::vector<long>* statusMs) {
    ProcStatus peak = Now();
    for (int i = 0; i < samples; ++i) {
      const ProcStatus now = Now();
      peak.rssKiB = std::max(peak.rssKiB, now.rssKiB);
      peak.fds = std::max(peak.fds, now.fds);
      peak.threads = std::max(peak.threads, now.threads);
      auto [status, took] = TimedStatus();
      EXPECT_EQ(status.Str(0), state) << status.errorName << ": " << status.errorText;
      statusMs->push_back(took.count());
      std::this_thread::sleep_for(milliseconds(50));
    }
    return peak;
  }
  // Introspection counts as activity: the daemon's idle check does not end it meanwhile.
  void KeepFromIdleExit() {
    bus::MethodCall call{
        e2e::kBusName, e2e::kObjectPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}};
    call.timeoutUsec = 60'000'000;
    (void)client_->Call(call);
  }
  static std::string Latencies(const std::vector<long>& ms) {
    if (ms.empty()) return "none";
    return "max " + std::to_string(*std::max_element(ms.begin(), ms.end())) + " ms over " +
           std::to_string(ms.size()) + " calls";
  }
};

// Two connections send 128 Status and 70 Enable calls each, every one carrying 16 descriptors,
// to a daemon limited to systemd's default of 1024 open files. The daemon declines descriptors,
// so the bus refuses every such call: none reaches the daemon, which stays up with its table as
// it was. (Before, the descriptors filled its table and it lost its bus connection.)
TEST_F(DaemonFloodTest, CallsCarryingDescriptorsNeverReachTheDaemon) {
  box_.PutFile(kStateFile, "open");
  StartDaemon();
  const rlimit limit{1024, 1024};
  ASSERT_EQ(prlimit(daemon_->Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const ProcStatus idle = Now();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const bus::UnixFd readEnd = bus::UnixFd::Adopt(pipeFds[0]);
  const bus::UnixFd writeEnd = bus::UnixFd::Adopt(pipeFds[1]);
  const std::vector<bus::Variant> fds(16, bus::Variant::Fd(readEnd));
  std::vector<std::shared_ptr<bus::Connection>> conns;
  std::vector<std::future<Answer>> answers;
  for (int c = 0; c < 2; ++c) {
    conns.push_back(Connect());
    ASSERT_NE(conns.back(), nullptr);
    for (int i = 0; i < 128; ++i) answers.push_back(CallDaemonAsync(*conns.back(), "Status", fds));
    for (int i = 0; i < 70; ++i) {
      std::vector<bus::Variant> args = e2e::EnableArgs(true);
      args.insert(args.end(), fds.begin(), fds.end());
      answers.push_back(CallDaemonAsync(*conns.back(), "Enable", std::move(args)));
    }
  }
  std::vector<long> statusMs;
  const ProcStatus during = Peak(10, "open", &statusMs);
  int reachedDaemon = 0;
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(seconds(60)), std::future_status::ready);
    const Answer got = a.get();
    EXPECT_FALSE(got.ok());
    // Only the daemon answers with its own errors; the bus's refusals name the bus's.
    reachedDaemon += got.errorName == bus::kErrorInvalidArgs || got.errorName == e2e::kUnnamed;
  }
  EXPECT_EQ(reachedDaemon, 0);
  EXPECT_TRUE(daemon_->Running()) << daemon_->Stderr();
  const ProcStatus after = Now();
  EXPECT_LE(during.fds, idle.fds + 4);  // nothing of the callers' in its table
  EXPECT_EQ(Call("Status").Str(0), "open");
  std::cout << "descriptor flood (" << answers.size() << " calls x 16 fds): idle " << Figures(idle)
            << "; during " << Figures(during) << "; after " << Figures(after)
            << "; Status during: " << Latencies(statusMs) << "\n";
}

// Under a sanitizer each MiB passes far slower; fewer calls keep the test well within the
// daemon's one-minute idle check, which would end it.
constexpr int kHugeCalls = kUnderSanitizer ? 8 : 64;

// 64 Enable calls, each with three passwords of 1 MiB, while the authority holds every request:
// a password beyond 64 KiB is refused at once, before the authority is asked, so no call is held
// and the daemon's memory stays where it was. (Before, every call was held with its arguments
// three times over: +579 MiB.) The answers are due long before the authority's 60 s delay; the
// 45 s bound is that delay's margin, not a speed requirement (on a loaded machine the 192 MiB
// take a while to cross the bus).
TEST_F(DaemonFloodTest, HugePasswordsAreRefusedAtOnceAndHoldNoMemory) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  authority_->SetDelay(seconds(60));
  const ProcStatus idle = Now();
  const std::string huge(1 << 20, 'p');
  auto conn = Connect();
  ASSERT_NE(conn, nullptr);
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < kHugeCalls; ++i) {
    answers.push_back(
        CallDaemonAsync(*conn, "Enable", e2e::EnableArgs(true, false, huge, huge, huge)));
  }
  std::vector<long> statusMs;
  const ProcStatus during = Peak(10, "close", &statusMs);
  const auto deadline = Clock::now() + seconds(45);
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_until(deadline), std::future_status::ready);
    const Answer got = a.get();
    EXPECT_EQ(got.errorName, e2e::kUnnamed);
    EXPECT_EQ(got.errorText, "Password too long: each of the three may hold at most 65536 bytes\n");
  }
  EXPECT_TRUE(authority_->Requests().empty());
  EXPECT_TRUE(script_.Runs().empty());
  EXPECT_EQ(State(), "close");
  const ProcStatus after = Now();
  // Three copies of one call's passwords, with room for the allocator keeping some freed memory.
  EXPECT_LT(during.rssKiB, idle.rssKiB + 32 * 1024 * kSanitizerMemoryFactor);
  std::cout << "huge-password flood (" << kHugeCalls << " Enable x 3 MiB): idle " << Figures(idle)
            << "; during " << Figures(during) << "; after " << Figures(after)
            << "; Status during: " << Latencies(statusMs) << "\n";
}

// Three connections of nobody send 60 Enable calls each, held at the authority for 10 s.
// Args: the bus address; reports the number of calls refused with LimitsExceeded among the
// first answers (those that come while the rest are held).
const support::ChildTask kEnableFlood("reliability.EnableFlood", [](const support::ChildArgs&
                                                                        args) {
  std::vector<std::future<Answer>> answers;  // outlive the connections, which fail them on closing
  std::vector<std::shared_ptr<bus::Connection>> conns;
  for (int c = 0; c < 3; ++c) {
    auto conn = bus::Connection::Open(args.at(0));
    if (!conn.ok()) return support::CallerResult{2, conn.error().text()};
    conns.push_back(conn.value());
    for (int i = 0; i < 60; ++i)
      answers.push_back(CallDaemonAsync(*conns.back(), "Enable", e2e::EnableArgs(true)));
  }
  int refused = 0, other = 0;
  const auto deadline = Clock::now() + seconds(8);  // before the held calls' 10 s are up
  for (auto& a : answers) {
    if (a.wait_until(deadline) != std::future_status::ready) continue;  // held
    (a.get().errorName == kLimitsExceeded ? refused : other)++;
  }
  return support::CallerResult{
      0, std::to_string(refused) + " refused, " + std::to_string(other) + " other answers"};
});

// One user's flood over several connections: only kMaxCallsPerUser of its calls reach the
// authority, the rest are refused at once, and root's Enable reaches the authority promptly
// meanwhile. (Before, the flood took every worker and root's call waited behind it.) The 5 s
// bound on root's call is half the held calls' 10 s: without the bound it could only come after.
TEST_F(DaemonFloodTest, OneUsersFloodIsBoundedAndRootStillGetsThrough) {
  box_.PutFile(kStateFile, "open");  // Enable(true) then succeeds without a run
  StartDaemon();
  authority_->SetDelay(seconds(10));
  const ProcStatus idle = Now();
  auto flood = std::async(std::launch::async,
                          [&] { return support::RunAsNobody(kEnableFlood, {bus_->Address()}); });
  const size_t bound = bus::Connection::kMaxCallsPerUser;
  ASSERT_TRUE(authority_->WaitForRequests(bound, seconds(30)));
  const auto rootStart = Clock::now();
  auto rootEnable = CallDaemonAsync(*client_, "Enable", e2e::EnableArgs(true));
  const bool rootReached = support::PollUntil(seconds(5), [&] {
    for (const auto& r : authority_->Requests()) {
      if (r.subjectDetails.count("name") &&
          r.subjectDetails.at("name").text == client_->UniqueName()) {
        return true;
      }
    }
    return false;
  });
  const auto rootMs = std::chrono::duration_cast<milliseconds>(Clock::now() - rootStart).count();
  EXPECT_TRUE(rootReached) << "root's Enable did not reach the authority within 5 s";
  std::vector<long> statusMs;
  const ProcStatus during = Peak(10, "open", &statusMs);
  EXPECT_EQ(authority_->Requests().size(), bound + 1);
  const support::CallerResult nobody = flood.get();
  EXPECT_EQ(nobody.code, 0);
  EXPECT_EQ(nobody.text, std::to_string(180 - bound) + " refused, 0 other answers");
  ASSERT_EQ(rootEnable.wait_for(seconds(30)), std::future_status::ready);
  const Answer root = rootEnable.get();
  EXPECT_TRUE(root.ok()) << root.errorName << ": " << root.errorText;
  // Idle workers leave after 5 s; the held calls end after their 10 s.
  std::this_thread::sleep_for(seconds(12));
  const ProcStatus after = Now();
  EXPECT_TRUE(daemon_->Running());
  std::cout << "one user's flood (180 held Enable over 3 connections, bound " << bound << "): idle "
            << Figures(idle) << "; during " << Figures(during) << "; after " << Figures(after)
            << "; root's Enable reached the authority after " << rootMs
            << " ms; Status during: " << Latencies(statusMs) << "\n";
}

// A value of each hostile shape, built by its sender: (kind, count) -> the value.
bus::Variant HostileValue(const std::string& kind, size_t count) {
  if (kind == "ay") return bus::ToVariant(std::vector<uint8_t>(count, 0x5a));
  if (kind == "as") return bus::Variant::Array("s", std::vector(count, bus::Variant::String("")));
  // a{sv} whose every value is an a{sv} of its own
  const bus::Variant inner =
      bus::MakeVariant(std::map<std::string, bus::Variant>{{"x", bus::MakeVariant(std::string())}});
  std::vector<bus::Variant> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back(bus::Variant::String("k" + std::to_string(i)));
    entries.push_back(inner);
  }
  return bus::Variant::Dict("s", "v", std::move(entries));
}

// Properties.Set("x", "y", <value>) from nobody. Args: the bus address, the value's kind and
// count (HostileValue); reports the error name of the answer.
const support::ChildTask kHostileSet("reliability.HostileSet", [](const support::ChildArgs& args) {
  auto conn = bus::Connection::Open(args.at(0));
  if (!conn.ok()) return support::CallerResult{2, conn.error().text()};
  bus::MethodCall call{e2e::kBusName,
                       e2e::kObjectPath,
                       "org.freedesktop.DBus.Properties",
                       "Set",
                       {bus::Variant::String("x"), bus::Variant::String("y"),
                        bus::Variant::Boxed(HostileValue(args.at(1), std::stoul(args.at(2))))}};
  call.timeoutUsec = 120'000'000;
  auto answer = conn.value()->Call(std::move(call));
  if (answer.ok()) return support::CallerResult{1, "answered without an error"};
  const bus::Error& error = answer.error();
  return support::CallerResult{0, error.received() ? error.name() : error.text()};
});

// What one Set of a huge value costs the daemon: the property does not exist, so the value is
// never decoded. The daemon's peak memory grows by at most twice the message (sd-bus holds the
// message itself), and root's Status is answered while the value arrives. (Before, each byte of
// an "ay" cost about 190 bytes of memory: 16 MiB took 3 GB and 15 s, Status waited seconds.)
TEST_F(DaemonFloodTest, HugeValuesOfSetAreRefusedUndecoded) {
  box_.PutFile(kStateFile, "open");
  StartDaemon();
  struct Case {
    const char* kind;
    size_t count;
    long wireKiB;  // the size of the value on the wire
  };
  // Under a sanitizer each value is built, sent and received far slower: a quarter of each.
  constexpr size_t kPart = kUnderSanitizer ? 4 : 1;
  const Case cases[] = {
      {"ay", (16 << 20) / kPart, (16 << 10) / kPart},  // 16 MiB of bytes
      {"as", (1 << 20) / kPart, (8 << 10) / kPart},    // a million empty strings, 8 bytes each
      {"a{sv}", 100'000 / kPart, 4'700 / kPart},       // 100 000 entries holding dictionaries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(ResetPeakRss(daemon_->Pid()));
    const ProcStatus before = Now();
    auto set = std::async(std::launch::async, [&] {
      return support::RunAsNobody(kHostileSet, {bus_->Address(), c.kind, std::to_string(c.count)});
    });
    std::vector<long> statusMs;
    while (set.wait_for(milliseconds(100)) != std::future_status::ready) {
      KeepFromIdleExit();
      auto [status, took] = TimedStatus();
      EXPECT_EQ(status.Str(0), "open") << status.errorName << ": " << status.errorText;
      statusMs.push_back(took.count());
    }
    const support::CallerResult answer = set.get();
    EXPECT_EQ(answer.code, 0) << answer.text;
    EXPECT_EQ(answer.text, "org.freedesktop.DBus.Properties.Error.InterfaceNotFound");
    const ProcStatus after = Now();
    EXPECT_LE(after.peakRssKiB - before.rssKiB, 2 * c.wireKiB * kSanitizerMemoryFactor);
    std::cout << "Set of " << c.kind << " x " << c.count << " (" << c.wireKiB
              << " KiB on the wire): peak RSS " << before.rssKiB << " -> " << after.peakRssKiB
              << " KiB; Status during: " << Latencies(statusMs) << "\n";
  }
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace hardenix::reliability
