// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile input through a real bus: the daemon binary (in its mount namespace) gets a long
// stream of calls to every method of every interface it serves, with random bodies and
// signatures, plus well-typed calls with random values. Every call must be answered with a
// reply or a proper error, the daemon must stay up and its memory must not keep growing. The
// seed is in the test's output so a failing run can be repeated.
#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <random>

#include "tests/e2e/daemon_fixture.h"
#include "tests/reliability/proc_status.h"

namespace reliability {
namespace {

using std::chrono::seconds;
using Values = std::vector<bus::Variant>;

constexpr int kMessages = 100000;
constexpr int kWarmup = 10000;  // RSS is compared from here on
constexpr int kConnections = 4;
constexpr int kWindow = 64;  // calls in flight per connection (the bus allows 128)
constexpr long kRssGrowthLimitKiB = 8 * 1024;

constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:c_t:s0\"\n";

// Random values of every type the daemon could be sent (no file descriptors).
class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t n) { return rng_() % n; }

  std::string Text() {
    static const char* const pieces[] = {"a",
                                         "Z",
                                         "0",
                                         "-1",
                                         " ",
                                         ",",
                                         "=",
                                         "\"",
                                         "\n",
                                         ":",
                                         "null",
                                         "system_u:object_r:x_t:s0",
                                         "\xEF\xBC\x9A",
                                         "\xC3\xA9",
                                         "root",
                                         "../",
                                         "%s",
                                         "\t"};
    std::string s;
    const uint32_t n = Below(20) == 0 ? 4000 + Below(60000) : Below(12);
    while (s.size() < n) s += pieces[Below(std::size(pieces))];
    return s;
  }

  bus::Variant Basic(uint32_t kind) {
    switch (kind) {
      case 0:
        return bus::Variant::Bool(Below(2));
      case 1:
        return bus::Variant::Byte(static_cast<uint8_t>(rng_()));
      case 2:
        return bus::Variant::Int16(static_cast<int16_t>(rng_()));
      case 3:
        return bus::Variant::Uint16(static_cast<uint16_t>(rng_()));
      case 4:
        return bus::Variant::Int32(static_cast<int32_t>(Edge()));
      case 5:
        return bus::Variant::Uint32(static_cast<uint32_t>(Edge()));
      case 6:
        return bus::Variant::Int64(static_cast<int64_t>(Edge()));
      case 7:
        return bus::Variant::Uint64(Edge());
      case 8:
        return bus::Variant::Double(static_cast<double>(Edge()) / 3);
      case 9:
        return bus::Variant::Path(Below(2) ? "/" : "/com/velmor/x");
      default:
        return bus::Variant::String(Text());
    }
  }

  bus::Variant Any(int depth) {
    const uint32_t kind = Below(depth < 3 ? 15 : 11);
    if (kind < 11) return Basic(kind);
    const uint32_t n = Below(4);
    if (kind == 11) {
      const uint32_t element = Below(11);
      Values items;
      for (uint32_t i = 0; i < n; ++i) items.push_back(Basic(element));
      return bus::Variant::Array(Basic(element).signature(), std::move(items));
    }
    if (kind == 12) return bus::Variant::Boxed(Any(depth + 1));
    if (kind == 13) {
      Values entries;  // key, value, key, value...
      for (uint32_t i = 0; i < n; ++i) {
        entries.push_back(bus::Variant::String(Text()));
        entries.push_back(bus::Variant::Boxed(Any(depth + 1)));
      }
      return bus::Variant::Dict("s", "v", std::move(entries));
    }
    Values fields;
    for (uint32_t i = 0; i <= n; ++i) fields.push_back(Any(depth + 1));
    return bus::Variant::Struct(std::move(fields));
  }

  Values Body() {
    Values body;
    for (uint32_t i = Below(6); i > 0; --i) body.push_back(Any(0));
    return body;
  }

  // Well-typed arguments with random values for the daemon's own methods.
  Values Typed(const std::string& member) {
    auto i32 = [&] { return bus::Variant::Int32(static_cast<int32_t>(Edge())); };
    auto str = [&] { return bus::Variant::String(Text()); };
    if (member == "Enable") {
      return {bus::Variant::Bool(Below(2)), bus::Variant::Bool(Below(2)), str(), str(), str()};
    }
    if (member == "SetLabel") return {i32(), i32(), str()};
    if (member == "GetLabel") return {i32()};
    if (member == "GetSEUserByName") return {str()};
    return {};
  }

 private:
  // Small numbers and the edges of the integer ranges, more often than chance would give.
  uint64_t Edge() {
    static const uint64_t edges[] = {
        0, 1, 2, 3, 0x7fffffff, 0x80000000, 0xffffffff, 0x7fffffffffffffff, 0xffffffffffffffff};
    return Below(2) ? edges[Below(std::size(edges))] : (uint64_t(rng_()) << 32 | rng_());
  }
  std::mt19937 rng_;
};

struct Target {
  std::string path, interface, member;
};

std::vector<Target> Targets() {
  const std::string iface = e2e::kInterface, path = e2e::kObjectPath;
  return {
      {path, iface, "Enable"},
      {path, iface, "Status"},
      {path, iface, "SetLabel"},
      {path, iface, "GetLabel"},
      {path, iface, "GetSEUserByName"},
      {path, iface, "Receipt"},
      {path, iface, "NoSuchMethod"},
      {path, "", "Status"},
      {path, "org.freedesktop.DBus.Properties", "Get"},
      {path, "org.freedesktop.DBus.Properties", "Set"},
      {path, "org.freedesktop.DBus.Properties", "GetAll"},
      {path, "org.freedesktop.DBus.Introspectable", "Introspect"},
      {path, "org.freedesktop.DBus.Peer", "Ping"},
      {"/", "org.freedesktop.DBus.Introspectable", "Introspect"},
      {"/com/velmor", iface, "Status"},
      {"/com/velmor/daemon/Hardenix/child", iface, "Status"},
      {path, "com.velmor.Other", "Status"},
  };
}

// Answers by error name ("" for a reply), counted under a lock; limits the calls in flight on
// each connection.
class Tally {
 public:
  void Acquire(int conn) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return inFlight_[conn] < kWindow; });
    ++inFlight_[conn];
  }
  void Record(int conn, const bus::Result<bus::Message>& r) {
    std::string name;
    if (!r.ok()) name = r.error().BusError() ? r.error().BusError()->name : "(transport)";
    std::lock_guard lock(mu_);
    ++counts_[name];
    --inFlight_[conn];
    changed_.notify_all();
  }
  void WaitAll() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      return std::all_of(std::begin(inFlight_), std::end(inFlight_), [](int n) { return n == 0; });
    });
  }
  std::map<std::string, int> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int inFlight_[kConnections] = {};
  std::map<std::string, int> counts_;
};

class BusFuzzTest : public e2e::DaemonTest {};

TEST_F(BusFuzzTest, EveryRandomCallIsAnsweredAndTheDaemonStaysUp) {
  const uint32_t seed = std::random_device{}();
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  box_.PutFile(e2e::kStateFile, "close");
  box_.PutFile(e2e::kLabelFile, kLabels);
  authority_->SetAnswer(support::FakeAuthority::Answer::kNotAuthorized);  // Enable ends fast
  StartDaemon();

  std::vector<std::shared_ptr<bus::Connection>> conns;
  for (int c = 0; c < kConnections; ++c) {
    auto conn = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(conn.ok());
    conns.push_back(conn.value());
  }
  RandomValues values(seed);
  const std::vector<Target> targets = Targets();
  Tally tally;
  ProcStatus warm{};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (i == kWarmup) {
      tally.WaitAll();
      warm = ReadProcStatus(daemon_->Pid()).value();
    }
    const Target& t = targets[values.Below(targets.size())];
    bus::MethodCall call{e2e::kBusName, t.path, t.interface, t.member, {}};
    call.args = values.Below(3) == 0 ? values.Typed(t.member) : values.Body();
    call.timeoutUsec = std::chrono::microseconds(seconds(120)).count();
    const int conn = i % kConnections;
    tally.Acquire(conn);
    conns[conn]->CallAsync(call,
                           [&tally, conn](bus::Result<bus::Message> r) { tally.Record(conn, r); });
  }
  tally.WaitAll();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::map<std::string, int> counts = tally.Counts();
  int answered = 0;
  for (const auto& [name, n] : counts) {
    answered += n;
    std::cout << "  " << (name.empty() ? "(reply)" : name) << ": " << n << "\n";
    EXPECT_NE(name, "(transport)");
    EXPECT_NE(name, bus::kErrorNoReply);
    EXPECT_NE(name, bus::kErrorDisconnected);
    EXPECT_NE(name, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_NE(name, "org.freedesktop.DBus.Error.LimitsExceeded");
  }
  EXPECT_EQ(answered, kMessages);
  EXPECT_TRUE(daemon_->Running());
  EXPECT_EQ(Call("Status").Str(0), "close");
  const ProcStatus end = ReadProcStatus(daemon_->Pid()).value();
  // Growth is judged in the plain build; a sanitizer's quarantine holds freed memory.
  if (!kUnderSanitizer) {
    EXPECT_LT(end.rssKiB - warm.rssKiB, kRssGrowthLimitKiB);
  }
  std::cout << kMessages << " messages in " << elapsed << " s; RSS after warm-up " << warm.rssKiB
            << " KiB, at the end " << end.rssKiB << " KiB; threads at the end " << end.threads
            << "\n";
}

}  // namespace
}  // namespace reliability
