// SPDX-License-Identifier: LGPL-2.1-or-later
// Test fixture for the properties tests: an exported object with every kind of property on a
// private bus, a client connection that calls Get/GetAll/Set, and a subscriber that records
// every PropertiesChanged signal.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dbusutil/service_state.h"
#include "hardenix/bus/connection.h"
#include "tests/proxy/test_bus.h"

namespace hardenix::dbusutil::testing {

inline constexpr char kInterface[] = "com.velmor.test.Props";
inline constexpr char kPath[] = "/com/velmor/test/Props";

// A record-typed property value.
struct Pair {
  std::string name;
  int32_t count = 0;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("name", &Pair::name), bus::Field("count", &Pair::count));
  }
};

// A value object: an integer with its own lock that can change by itself (Bump).
class Counter : public Property {
 public:
  const ValueType& GetType() const override { return ValueTypeOf<int32_t>(); }
  GetResult GetValue() override;
  void SetNotifyChangedFunc(std::function<void(const Value&)> fn) override;
  SetResult SetValue(const Value& v) override;
  // Adds one and announces the new value.
  void Bump();
  int32_t Get();
  // When set, SetValue answers this error.
  void FailWith(bus::Error err);

 private:
  std::mutex mu_;
  int32_t value_ = 0;
  std::optional<bus::Error> fail_;
  std::function<void(const Value&)> notify_;
};

// The exported test object. Plain fields under PropsMu, Volume under its own lock, value
// objects of both kinds, a record, a write-only and a not-announced property, and fields that
// are not declared as properties (CountMu, Hidden, internal_).
class TestObject : public Implementer {
 public:
  std::shared_mutex PropsMu;
  int32_t Count = 0;
  int32_t CountMu = 0;
  std::string Name;
  int32_t Volume = 0;
  std::shared_mutex VolumeMu;
  int32_t Level = 0;
  int32_t Quiet = 0;
  std::vector<std::string> Tags{"a", "b"};
  Pair Rec{"r", 1};
  uint32_t Secret = 0;
  std::shared_ptr<Counter> Hits = std::make_shared<Counter>();
  Counter Plays;
  int32_t Hidden = 0;

  // A signal used as a marker: every signal sent before it has been delivered when it arrives.
  struct Marker {
    int32_t n;
    static constexpr auto BusFields() { return std::make_tuple(bus::Field("n", &Marker::n)); }
  };

  std::string GetInterfaceName() const override { return kInterface; }
  const TypeInfo& Describe() const override;

 private:
  [[maybe_unused]] int32_t internal_ = 0;  // never read: a field the bus must not see
};

// A PropertiesChanged signal as received.
struct Announcement {
  std::string path;
  std::string signature;
  std::string interfaceName;
  std::vector<std::pair<std::string, bus::Variant>> changed;  // in wire order
  std::vector<std::string> invalidated;
};

// Records PropertiesChanged signals and the markers that separate them.
class Subscriber {
 public:
  explicit Subscriber(bus::Connection& conn);
  ~Subscriber();
  // The announcements received before marker `n`, which is emitted by `emitMarker`.
  std::vector<Announcement> Until(int32_t n);

 private:
  void onSignal(const bus::Message& m);
  bus::Connection& conn_;
  uint64_t sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::variant<Announcement, int32_t>> got_;
};

class PropsTest : public ::testing::Test {
 protected:
  PropsTest();
  ~PropsTest() override;

  // Properties calls from the client connection.
  bus::Result<bus::Message> Call(const std::string& member, std::vector<bus::Variant> args);
  // The same for an object at another path.
  bus::Result<bus::Message> CallAt(const std::string& path, const std::string& member,
                                   std::vector<bus::Variant> args);
  bus::Result<bus::Message> Get(const std::string& iface, const std::string& name);
  bus::Result<bus::Message> GetAll(const std::string& iface);
  bus::Result<bus::Message> Set(const std::string& iface, const std::string& name,
                                bus::Variant value);
  // The announcements sent since the previous call (through a marker signal).
  std::vector<Announcement> Announced();

  proxy::testing::TestBus bus_;
  std::shared_ptr<bus::Connection> serverConn_;
  std::shared_ptr<bus::Connection> clientConn_;
  std::shared_ptr<Service> service_;
  TestObject object_;
  std::shared_ptr<ServerObject> server_;
  std::unique_ptr<Subscriber> subscriber_;
  int32_t marker_ = 0;
};

// The outcome of a call: success, or the error reply it received.
bus::Result<void> ErrorOf(const bus::Result<bus::Message>& reply);
// The error reply a caller receives for `sent`, the error a handler answered.
bus::Error Answered(const bus::Error& sent);
// The org.freedesktop.DBus.Error.Failed reply with `message`, as a caller receives it.
bus::Error Failed(const std::string& message);

}  // namespace hardenix::dbusutil::testing
