// SPDX-License-Identifier: LGPL-2.1-or-later
// The client that hardenix-xml2cpp generates from the daemon's interface document, against the
// real daemon: each method answers as the daemon does on the bus, and a Receipt subscription
// made before the daemon starts follows its name to each new owner.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "hardenix/bus/queue.h"
#include "tests/e2e/daemon_fixture.h"
#include "tests/e2e/hardenix_interface.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;

class GeneratedClientTest : public DaemonTest {
 protected:
  // A proxy of the daemon on a connection of its own, made before any daemon runs.
  void SetUp() override {
    DaemonTest::SetUp();
    auto conn = bus::Connection::Open(bus_->Address());
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    daemon = std::make_unique<generated::HardenixProxy>(*conn, kBusName, kObjectPath);
  }

  std::unique_ptr<generated::HardenixProxy> daemon;
};

TEST_F(GeneratedClientTest, MethodsAnswerAsTheDaemonDoesOnTheBus) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  auto status = daemon->Status();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, "close");

  const Answer user = Call("GetSEUserByName", {bus::Variant::String("root")});
  auto generatedUser = daemon->GetSEUserByName("root");
  ASSERT_EQ(generatedUser.ok(), user.ok()) << user.errorText;
  if (user.ok()) {
    EXPECT_EQ(*generatedUser, std::tuple(user.Str(0), user.Str(1)));
  } else {
    EXPECT_EQ(generatedUser.error().text(), user.errorText);
  }

  // An error reply is the call's error, with the daemon's text.
  for (const int32_t device : {1, 7}) {
    SCOPED_TRACE(device);
    const Answer labels = Call("GetLabel", {bus::Variant::Int32(device)});
    auto generatedLabels = daemon->GetLabel(device);
    ASSERT_EQ(generatedLabels.ok(), labels.ok());
    EXPECT_EQ(generatedLabels.ok() ? *generatedLabels : generatedLabels.error().text(),
              labels.ok() ? labels.Str(0) : labels.errorText);
  }
  auto set = daemon->SetLabel(9, 1, "system_u:object_r:tmp_t:s0");
  const Answer raw = Call("SetLabel", {bus::Variant::Int32(9), bus::Variant::Int32(1),
                                       bus::Variant::String("system_u:object_r:tmp_t:s0")});
  ASSERT_FALSE(raw.ok());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), raw.errorText);
}

TEST_F(GeneratedClientTest, ReceiptsFollowTheDaemonFromOwnerToOwner) {
  auto results = std::make_shared<bus::Queue<bool>>();
  auto receipts = daemon->OnReceipt([results](bool result) { results->Push(result); });
  ASSERT_TRUE(receipts) << receipts.error().text();
  box_.PutFile(kStateFile, "close");
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    StartDaemon();
    auto switched = daemon->Enable(enable, false, "sys-pw", "secu-pw", "aud-pw");
    ASSERT_TRUE(switched) << switched.error().text();
    EXPECT_EQ(results->PopFor(seconds(30)), std::optional<bool>(true));
    EXPECT_EQ(State(), enable ? "open" : "close");
    ASSERT_TRUE(daemon_->Signal(SIGTERM));
    ASSERT_TRUE(daemon_->WaitExit(seconds(30)).has_value());
  }
  EXPECT_EQ(results->TryPop(), std::nullopt);
  EXPECT_EQ(receipts->Dropped(), 0u);
}

}  // namespace
}  // namespace hardenix::e2e
