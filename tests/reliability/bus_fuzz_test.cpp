// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile input through a real bus: the daemon binary (in its mount namespace) gets a long
// stream of calls to every method of every interface it serves, with random bodies and
// signatures, plus well-typed calls with random values. Every call must be answered with a
// reply or a proper error, the daemon must stay up and its memory must not keep growing. The
// seed is in the test's output so a failing run can be repeated.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string_view>

#include "bus/wire.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/reliability/proc_status.h"
#include "tests/support/sd_handles.h"

namespace hardenix::reliability {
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

  // Mostly short texts, one in twenty of 4 000 to 64 000 bytes, made of pieces that keep them
  // valid UTF-8. The long ones are written piece by piece into a buffer of their final size:
  // appending to a growing string took a fifth of the test's own time.
  std::string Text() {
    static constexpr std::string_view kPieces[] = {"a",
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
    constexpr size_t kLongestPiece = std::ranges::max(kPieces, {}, &std::string_view::size).size();
    const uint32_t n = Below(20) == 0 ? 4000 + Below(60000) : Below(12);
    std::string s(n + kLongestPiece, '\0');
    size_t length = 0;
    while (length < n) {
      const std::string_view piece = kPieces[Below(std::size(kPieces))];
      std::memcpy(s.data() + length, piece.data(), piece.size());
      length += piece.size();
    }
    s.resize(length);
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
  const std::string iface = e2e::kInterfaceName, path = e2e::kObjectPath;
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

// Calls on plain sd-bus connections, all driven by the test's own thread: the stream the daemon
// gets is the same as through the framework's client, without a hand-over to an I/O thread and
// back for each of the 100 000 calls, which cost the test more CPU than the daemon spent
// answering. Answers are counted by error name ("" for a reply); each connection keeps at most
// kWindow calls in flight.
class Caller {
 public:
  Caller() = default;
  Caller(const Caller&) = delete;  // each connection's answers point back at it
  Caller& operator=(const Caller&) = delete;

  // False (with the failure added) when a connection cannot be opened.
  bool Open(const std::string& address) {
    for (Lane& lane : lanes_) {
      lane.caller = this;
      if (int r = support::SdConnect(address, &lane.bus); r < 0) {
        ADD_FAILURE() << "connecting to the bus: " << std::strerror(-r);
        return false;
      }
    }
    return true;
  }

  // Sends the call on connection `lane` once it has room; a call that cannot be sent counts as
  // "(transport)". False once a connection broke.
  bool Send(int lane, const Target& target, const Values& args, uint64_t timeoutUsec) {
    Lane& l = lanes_[lane];
    while (l.inFlight >= kWindow) {
      if (!Pump()) return false;
    }
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(
        l.bus.get(), &raw, e2e::kBusName, target.path.c_str(),
        target.interface.empty() ? nullptr : target.interface.c_str(), target.member.c_str());
    support::SdMessage call(raw);
    if (r >= 0) r = bus::wire::Append(raw, args);
    if (r >= 0) {
      r = sd_bus_call_async(l.bus.get(), nullptr, raw, &Caller::OnAnswer, &l, timeoutUsec);
    }
    if (r < 0) {
      ++counts_["(transport)"];
      return true;
    }
    ++l.inFlight;
    return true;
  }

  // Waits until every call sent has its answer; false once a connection broke.
  bool WaitAll() {
    while (std::any_of(std::begin(lanes_), std::end(lanes_),
                       [](const Lane& l) { return l.inFlight > 0; })) {
      if (!Pump()) return false;
    }
    return true;
  }

  const std::map<std::string, int>& Counts() const { return counts_; }

 private:
  struct Lane {
    Caller* caller = nullptr;
    support::SdBus bus;
    int inFlight = 0;
  };

  // An answer, or the error sd-bus makes up for a call that timed out or whose connection
  // closed. Its body is read through once, so that a malformed one counts as "(transport)".
  static int OnAnswer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* lane = static_cast<Lane*>(userdata);
    --lane->inFlight;
    const sd_bus_error* error = sd_bus_message_get_error(m);
    std::string name = error ? error->name : "";
    const char* signature = sd_bus_message_get_signature(m, 1);
    if (signature == nullptr || sd_bus_message_rewind(m, 1) < 0 ||
        sd_bus_message_skip(m, signature) < 0) {
      name = "(transport)";
    }
    ++lane->caller->counts_[name];
    return 0;
  }

  // Processes what every connection has to read or write; when none had anything, sleeps in
  // poll until one of them has. False (with the failure added) once a connection broke.
  bool Pump() {
    pollfd fds[kConnections];
    bool processed = false;
    for (int i = 0; i < kConnections; ++i) {
      sd_bus* bus = lanes_[i].bus.get();
      int r;
      while ((r = sd_bus_process(bus, nullptr)) > 0) processed = true;
      if (r < 0) {
        ADD_FAILURE() << "connection " << i << " broke: " << std::strerror(-r);
        return false;
      }
      fds[i] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
    }
    if (processed) return true;
    // sd-bus times the calls out itself; waking each second at most lets it do so in time.
    if (poll(fds, kConnections, 1000) < 0 && errno != EINTR) {
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      return false;
    }
    return true;
  }

  Lane lanes_[kConnections];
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

  Caller caller;
  ASSERT_TRUE(caller.Open(bus_->Address()));
  RandomValues values(seed);
  const std::vector<Target> targets = Targets();
  constexpr uint64_t kTimeoutUsec = std::chrono::microseconds(seconds(120)).count();
  ProcStatus warm{};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (i == kWarmup) {
      ASSERT_TRUE(caller.WaitAll());
      warm = ReadProcStatus(daemon_->Pid()).value();
    }
    const Target& t = targets[values.Below(targets.size())];
    const Values args = values.Below(3) == 0 ? values.Typed(t.member) : values.Body();
    ASSERT_TRUE(caller.Send(i % kConnections, t, args, kTimeoutUsec));
  }
  ASSERT_TRUE(caller.WaitAll());
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const std::map<std::string, int>& counts = caller.Counts();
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
}  // namespace hardenix::reliability
