// SPDX-License-Identifier: LGPL-2.1-or-later
// Proxies made in one statement, against an object exported without a class: on a working
// connection, on a connection that could not be made, and never attached.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "hardenix/dbusutil/exported.h"
#include "hardenix/proxy/object.h"
#include "tests/dbusutil/test_bus.h"

namespace hardenix::proxy::one_statement_test {
namespace {

// Exports a counter whose handlers work on the fixture's own count_, then drives it through
// ObjectProxy values built from a connection, from a failed connection result, or from nothing.
// Because the handlers and the test bodies share count_, a test can check both what a proxy
// returns and whether a call reached the object.
constexpr char kPath[] = "/org/example/Counter";
constexpr char kInterface[] = "org.example.Counter";

class OneStatementProxyTest : public dbusutil::testing::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    counter_
        .Method(
            "Increment", [this](int32_t by) { return count_ += by; }, dbusutil::In{"by"},
            dbusutil::Out{"value"})
        .Property("Value", [this] { return count_.load(); });
    ASSERT_TRUE(service_->Export(counter_));
  }

  // Declared before counter_, whose handlers reach it through `this`, so it is destroyed after
  // counter_.
  std::atomic<int32_t> count_ = 0;
  dbusutil::ExportedObject counter_{kPath, kInterface};
};

TEST_F(OneStatementProxyTest, AProxyOnAConnectionCallsAndReads) {
  ObjectProxy counter(client_, serverConn_->UniqueName(), kPath);
  bus::Result<int32_t> incremented = counter.CallMethod<int32_t>(kInterface, "Increment", 5);
  ASSERT_TRUE(incremented) << incremented.error().text();
  EXPECT_EQ(*incremented, 5);
  // Reads back through the getter, so the 5 comes from the stored count and not from the reply to
  // Increment.
  bus::Result<int32_t> value = counter.GetRemoteProperty<int32_t>(kInterface, "Value");
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*value, 5);
}

TEST_F(OneStatementProxyTest, EveryCallFailsWithTheErrorOfAMissingConnection) {
  auto noBus = bus::Connection::Open("unix:path=/nonexistent/bus_socket");
  ASSERT_FALSE(noBus);
  struct Case {
    std::string name;
    // A reference, so all three attempts run on one proxy and its error has to outlast the first
    // failed call.
    ObjectProxy& proxy;
    std::string want;
  };
  // Takes the failed result whole, without unwrapping it; the proxy is expected to hand back that
  // same error text from each call.
  ObjectProxy withoutBus(noBus, serverConn_->UniqueName(), kPath);
  ObjectProxy neverAttached;
  const Case cases[] = {
      {"connection failed", withoutBus, noBus.error().text()},
      {"never attached", neverAttached, "proxy is not attached to a connection"},
  };
  using Attempt = std::function<bus::Result<void>(ObjectProxy&)>;
  // Drops the value and keeps the error, giving the int32_t calls the same Result<void> type as
  // SetRemoteProperty.
  auto errorOf = [](const bus::Result<int32_t>& r) { return r.transform([](int32_t) {}); };
  const std::pair<const char*, Attempt> attempts[] = {
      {"CallMethod",
       [&](ObjectProxy& p) { return errorOf(p.CallMethod<int32_t>(kInterface, "Increment", 1)); }},
      {"GetRemoteProperty",
       [&](ObjectProxy& p) { return errorOf(p.GetRemoteProperty<int32_t>(kInterface, "Value")); }},
      {"SetRemoteProperty",
       [](ObjectProxy& p) { return p.SetRemoteProperty(0, kInterface, "Value", int32_t{1}); }},
  };
  for (const auto& c : cases) {
    for (const auto& [what, attempt] : attempts) {
      bus::Result<void> outcome = attempt(c.proxy);
      ASSERT_FALSE(outcome) << c.name << ": " << what;
      EXPECT_EQ(outcome.error().text(), c.want) << c.name << ": " << what;
    }
  }
  // withoutBus names the object that really is exported, so an Increment that got through would
  // leave 1 here.
  EXPECT_EQ(count_, 0) << "a call reached the object";
}

}  // namespace
}  // namespace hardenix::proxy::one_statement_test
