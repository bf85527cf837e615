// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed accessors against a real server object of the framework: property reads and writes,
// and the PropertiesChanged signals the framework sends reaching ConnectChanged callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hardenix/proxy/prop.h"
#include "tests/dbusutil/prop_test_fixture.h"
#include "tests/proxy/test_bus.h"
#include "tests/proxy/test_client.h"

#include "hardenix/proxy/signal_loop.h"

namespace hardenix::proxy::framework_test {
namespace {

using dbusutil::testing::kInterface;
using dbusutil::testing::kPath;

class ProxyFrameworkTest : public dbusutil::testing::PropsTest {
 protected:
  ProxyFrameworkTest() : loop_(std::make_shared<proxy::SignalLoop>(clientConn_, 16)) {
    loop_->Start();
    client_.Attach(clientConn_, serverConn_->UniqueName(), kPath);
    client_.AttachSignalLoop(loop_, true);
  }
  ~ProxyFrameworkTest() override { client_.RemoveAllHandlers(); }

  std::shared_ptr<proxy::SignalLoop> loop_;
  testing::TestClient client_{kInterface};
};

TEST_F(ProxyFrameworkTest, ChangesReachTypedCallbacks) {
  testing::Events events;
  ProxyPropString name(&client_, "Name");
  ProxyPropUint32 count(&client_, "Count");  // an "i" property on the server
  ASSERT_TRUE(name.ConnectChanged([&](bool has, const std::string& value) {
    events.Add("Name " + std::to_string(has) + " '" + value + "'");
  }));
  ASSERT_TRUE(count.ConnectChanged([&](bool has, const uint32_t& value) {
    events.Add("Count " + std::to_string(has) + " " + std::to_string(value));
  }));

  ASSERT_TRUE(Set(kInterface, "Count", bus::Variant::Int32(4)).ok());
  ASSERT_TRUE(name.Set(0, "fresh"));
  // The "i" change of Count came first and called nothing.
  EXPECT_EQ(events.Until("Name 1 'fresh'"), std::vector<std::string>{});

  auto valueResult = name.Get(0);
  ASSERT_TRUE(valueResult);
  auto& value = *valueResult;
  EXPECT_EQ(value, "fresh");
  EXPECT_FALSE(count.Get(0));
}

}  // namespace
}  // namespace hardenix::proxy::framework_test
