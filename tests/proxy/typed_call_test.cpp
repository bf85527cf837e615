// SPDX-License-Identifier: LGPL-2.1-or-later
// The one-statement call's way of reading a reply straight into its result types: it must give
// exactly what the queued call stores value by value (values and errors alike), also for types
// read through a Variant; many threads may call at once on one connection; a call from the
// connection's own I/O thread is refused rather than left waiting for itself; and a call in
// flight when the bus goes away ends with Disconnected.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hardenix/proxy/object.h"
#include "tests/proxy/test_bus.h"

namespace hardenix {

// A temperature above absolute zero; its Traits read it through a Variant, and refuse a
// negative value whose signature fits.
struct Kelvin {
  double value = 0;
  bool operator==(const Kelvin&) const = default;
};

template <>
struct bus::Traits<Kelvin> {
  static constexpr FixedString<1> signature{"d"};
  static Variant ToVariant(const Kelvin& k) { return Variant::Double(k.value); }
  static bool FromVariant(const Variant& v, Kelvin& out) {
    const double* value = v.get<double>();
    if (!value || *value < 0) return false;
    out.value = *value;
    return true;
  }
};

namespace proxy::typed_call_test {
namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/com/example/Typed";
constexpr char kInterface[] = "com.example.Typed";

struct Point {
  int32_t x = 0;
  std::string label;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("x", &Point::x), bus::Field("label", &Point::label));
  }
  bool operator==(const Point&) const = default;
};

// A record with a field read through a Variant.
struct Reading {
  std::string sensor;
  Kelvin temperature;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("sensor", &Reading::sensor),
                           bus::Field("temperature", &Reading::temperature));
  }
  bool operator==(const Reading&) const = default;
};

using Props = std::map<std::string, bus::Variant>;
using Pairs = std::vector<std::tuple<std::string, int32_t>>;

// Methods that answer fixed values of many types, one that echoes, and one that holds its
// reply until the test ends.
class TypedService {
 public:
  explicit TypedService(bus::Connection& conn) {
    bus::MethodTable methods;
    answer(methods, "Point", Point{7, "seven"});
    answer(methods, "Props",
           Props{{"name", bus::Variant::String("x")}, {"size", bus::Variant::Uint32(3)}});
    answer(methods, "Pairs", Pairs{{"a", 1}, {"b", -2}});
    answer(methods, "Boxed", bus::Variant::Int64(-5));
    answer(methods, "Path", bus::ObjectPath{"/a/b"});
    answer(methods, "Bytes", std::vector<uint8_t>{0, 1, 255});
    answer(methods, "Warm", 300.5);
    answer(methods, "Impossible", -1.0);
    answer(methods, "Readings",
           std::vector<std::tuple<std::string, double>>{{"probe", 1.0}, {"probe", -4.0}});
    // One struct: a handler's one tuple result is a tuple of one.
    answer(methods, "Reading", std::tuple<std::tuple<std::string, double>>({"probe", -2.0}));
    methods["Pair"] = bus::Method::Of([]() -> bus::Result<std::tuple<std::string, uint32_t>> {
      return std::tuple<std::string, uint32_t>("two", 2);
    });
    methods["Echo"] = bus::Method::Of(
        [](std::string text, uint32_t n) -> bus::Result<std::tuple<std::string, uint32_t>> {
          return std::tuple<std::string, uint32_t>(text, n);
        });
    methods["Hold"] = bus::Method::Of([released = released_]() -> bus::Result<void> {
      (void)released->PopFor(std::chrono::minutes(1));
      return {};
    });
    EXPECT_TRUE(conn.Export(kPath, kInterface, std::move(methods)));
  }
  ~TypedService() { released_->Close(); }

 private:
  template <class T>
  static void answer(bus::MethodTable& methods, const std::string& name, T value) {
    methods[name] = bus::Method::Of([value]() -> bus::Result<T> { return value; });
  }
  std::shared_ptr<bus::Queue<int>> released_ = std::make_shared<bus::Queue<int>>();
};

class TypedCallTest : public ::testing::Test {
 protected:
  TypedCallTest() : server_(bus_.Connect()), service_(*server_), client_(bus_.Connect()) {
    proxy_.Attach(client_, server_->UniqueName(), kPath);
  }

  // The same call made through the queue, its reply stored value by value.
  template <class... T>
  CallResult<T...> queued(const std::string& member) {
    auto done = MakeCallQueue();
    proxy_.StartCall(std::string(kInterface) + "." + member, 0, done);
    std::optional<PendingCall> call = done->PopFor(30s);
    if (!call) return bus::Error::Failed("the queued call never ended");
    return ResultsOf<T...>(**call);
  }

  testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_;
  TypedService service_;
  std::shared_ptr<bus::Connection> client_;
  ObjectProxy proxy_;
};

// The text of a result: its error's, or "ok".
template <class R>
std::string outcome(const R& result) {
  return result ? "ok" : result.error().text();
}

// Each case calls one method both ways and compares; `want` is "ok" or the error text.
TEST_F(TypedCallTest, ReadsEveryTypeAsTheQueuedCallStoresIt) {
  struct Case {
    std::string name;
    std::string want;
    std::function<void(const std::string& want)> check;
  };
  // Calls `member` for T... both ways: both give `want`, and the same values when they succeed.
  auto both = [this]<class... T>(const char* member) {
    return [this, member](const std::string& want) {
      CallResult<T...> direct = proxy_.CallMethod<T...>(kInterface, member);
      CallResult<T...> stored = queued<T...>(member);
      EXPECT_EQ(outcome(direct), want);
      EXPECT_EQ(outcome(stored), want);
      if constexpr (sizeof...(T) > 0) {
        if (direct && stored) EXPECT_TRUE(*direct == *stored);
      }
    };
  };
  const Case cases[] = {
      {"record", "ok", both.operator()<Point>("Point")},
      {"map of variants", "ok", both.operator()<Props>("Props")},
      {"array of structs", "ok", both.operator()<Pairs>("Pairs")},
      {"variant", "ok", both.operator()<bus::Variant>("Boxed")},
      {"object path", "ok", both.operator()<bus::ObjectPath>("Path")},
      {"packed bytes", "ok", both.operator()<std::vector<uint8_t>>("Bytes")},
      {"two results", "ok", both.operator()<std::string, uint32_t>("Pair")},
      {"value through a variant", "ok", both.operator()<Kelvin>("Warm")},
      {"value its type refuses", "cannot store a value of type \"d\" into \"d\"",
       both.operator()<Kelvin>("Impossible")},
      {"array element its type refuses", "cannot store a value of type \"a(sd)\" into \"a(sd)\"",
       both.operator()<std::vector<Reading>>("Readings")},
      {"record field its type refuses", "cannot store a value of type \"(sd)\" into \"(sd)\"",
       both.operator()<Reading>("Reading")},
      {"other signature", "cannot store a value of type \"(is)\" into \"(ix)\"",
       both.operator()<std::tuple<int32_t, int64_t>>("Point")},
      {"fewer results than asked", "got 2 values, want 3",
       both.operator()<std::string, uint32_t, bool>("Pair")},
      {"results where none are asked", "got 1 values, want 0", both.operator()<>("Warm")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(c.want);
  }
}

// Threads that call at once on one connection each get the answer to their own call: the call
// is sent from the caller's thread or from the I/O thread, whichever holds the bus.
TEST_F(TypedCallTest, ConcurrentCallsEachGetTheirOwnReply) {
  constexpr int kThreads = 8;
  constexpr uint32_t kCalls = 200;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([this, t, &wrong] {
      const std::string text = "caller " + std::to_string(t);
      for (uint32_t i = 0; i < kCalls; ++i) {
        auto echoed = proxy_.CallMethod<std::string, uint32_t>(kInterface, "Echo", text, i);
        if (!echoed || *echoed != std::make_tuple(text, i)) wrong[t].push_back(outcome(echoed));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << t;
}

// A CallAsync callback runs on the I/O thread, which must read the reply a blocking call waits
// for: such a call ends at once with an error.
TEST_F(TypedCallTest, ACallFromTheIoThreadIsRefused) {
  auto answered = std::make_shared<bus::Queue<std::string>>();
  client_->CallAsync({.destination = server_->UniqueName(),
                      .path = kPath,
                      .interface = kInterface,
                      .member = "Warm"},
                     [this, answered](const bus::Result<bus::Message>&) {
                       answered->Push(outcome(proxy_.CallMethod<double>(kInterface, "Warm")));
                     });
  std::optional<std::string> text = answered->PopFor(30s);
  ASSERT_TRUE(text.has_value()) << "the call on the I/O thread never ended";
  EXPECT_EQ(*text, "a blocking call cannot run on the connection's own I/O thread");
  EXPECT_EQ(outcome(proxy_.CallMethod<double>(kInterface, "Warm")), "ok")
      << "the connection still works";
}

// The bus dies while a call waits for its reply: the call ends with Disconnected, and so does
// every later one.
TEST_F(TypedCallTest, ACallInFlightWhenTheBusDiesEndsDisconnected) {
  auto ended = std::make_shared<bus::Queue<bus::Result<void>>>();
  std::thread caller([this, ended] { ended->Push(proxy_.CallMethod(kInterface, "Hold")); });
  // The call is on its way once the server runs it; the bus then dies under both.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (server_->CallsInFlight() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->CallsInFlight(), 1u) << "the call never reached the server";
  ASSERT_EQ(kill(bus_.Bus().Pid(), SIGKILL), 0);
  std::optional<bus::Result<void>> held = ended->PopFor(30s);
  caller.join();
  ASSERT_TRUE(held.has_value()) << "the call never ended";
  ASSERT_FALSE(*held);
  EXPECT_EQ(held->error().name(), bus::kErrorDisconnected);
  bus::Result<double> later = proxy_.CallMethod<double>(kInterface, "Warm");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().name(), bus::kErrorDisconnected);
}

}  // namespace
}  // namespace proxy::typed_call_test
}  // namespace hardenix
