// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed signal subscriptions in one statement (ObjectProxy::OnSignal) on a private bus: the
// values handed to the handler, bodies of other types dropped, a well-known sender followed
// from owner to owner, and the match rules a subscription holds for as long as its handle.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hardenix/proxy/object.h"
#include "tests/proxy/test_bus.h"

namespace hardenix::proxy::on_signal_test {
namespace {

constexpr char kInterface[] = "com.example.Signals";
constexpr char kPath[] = "/com/example/Signals";
constexpr char kOwnedName[] = "com.example.Owned";

class OnSignalTest : public ::testing::Test {
 protected:
  OnSignalTest() : server_(bus_.Connect()), client_(bus_.Connect()) {}

  // Emits Tick(n) from `from`, then waits for a call of `from` to the bus driver: the bus has
  // routed the signal by then, ahead of anything sent afterwards by any connection.
  static void Tick(bus::Connection& from, int32_t n) {
    ASSERT_TRUE(from.Emit(kPath, kInterface, "Tick", {bus::Variant::Int32(n)}));
    testing::TestBus::CallDriver(from, "GetId", {});
  }
  // Subscribes to Tick of `sender`'s object, reporting "<label> <n>".
  Subscription OnTick(const std::string& sender, const std::string& label) {
    ObjectProxy proxy(client_, sender, kPath);
    auto subscribed = proxy.OnSignal(kInterface, "Tick", [this, label](int32_t n) {
      events_.Add(label + " " + std::to_string(n));
    });
    EXPECT_TRUE(subscribed) << subscribed.error().text();
    return subscribed ? std::move(subscribed).value() : Subscription();
  }
  // Of `events`, those of `label`.
  static std::vector<std::string> Of(const std::string& label,
                                     const std::vector<std::string>& events) {
    std::vector<std::string> of;
    for (const std::string& event : events) {
      if (event.rfind(label + " ", 0) == 0) of.push_back(event);
    }
    return of;
  }

  testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_, client_;
  testing::Events events_;
};

TEST_F(OnSignalTest, HandlerGetsTheArgumentsTyped) {
  ObjectProxy proxy(client_, server_->UniqueName(), kPath);
  auto renamed = proxy.OnSignal(
      kInterface, "Renamed",
      [this](uint32_t serial, const std::string& name, const std::vector<std::string>& aliases) {
        std::string event = std::to_string(serial) + " " + name;
        for (const auto& alias : aliases) event += " " + alias;
        events_.Add(event);
      });
  ASSERT_TRUE(renamed) << renamed.error().text();
  ASSERT_TRUE(server_->Emit(kPath, kInterface, "Renamed",
                            {bus::Variant::Uint32(7), bus::Variant::String("seven"),
                             bus::ToVariant(std::vector<std::string>{"sieben", "sept"})}));
  EXPECT_EQ(events_.Until("7 seven sieben sept"), std::vector<std::string>{});
}

TEST_F(OnSignalTest, NamedTypesServeAGenericHandler) {
  ObjectProxy proxy(client_, server_->UniqueName(), kPath);
  auto ticks = proxy.OnSignal<int32_t>(
      kInterface, "Tick", [this](auto n) { events_.Add("generic " + std::to_string(n)); });
  ASSERT_TRUE(ticks);
  Tick(*server_, -3);
  EXPECT_EQ(events_.Until("generic -3"), std::vector<std::string>{});
}

TEST_F(OnSignalTest, BodiesOfOtherTypesAreDroppedAndCounted) {
  ObjectProxy proxy(client_, server_->UniqueName(), kPath);
  std::vector<std::string> droppedSignatures;
  auto ticks = proxy.OnSignal(
      kInterface, "Tick", [this](int32_t n) { events_.Add("tick " + std::to_string(n)); },
      [&droppedSignatures](const bus::Message& signal) {
        droppedSignatures.push_back(signal.signature);
      });
  ASSERT_TRUE(ticks);
  const std::vector<std::vector<bus::Variant>> misfits = {
      {bus::Variant::String("1")},                       // another type
      {bus::Variant::Int32(1), bus::Variant::Int32(2)},  // a value too many
      {},                                                // none
      {bus::Variant::Uint32(1)},                         // another integer type
  };
  for (const auto& body : misfits) ASSERT_TRUE(server_->Emit(kPath, kInterface, "Tick", body));
  Tick(*server_, 5);
  EXPECT_EQ(events_.Until("tick 5"), std::vector<std::string>{});
  EXPECT_EQ(ticks->Dropped(), misfits.size());
  EXPECT_EQ(droppedSignatures, (std::vector<std::string>{"s", "ii", "", "u"}));
}

TEST_F(OnSignalTest, OtherSendersPathsAndMembersAreNotDelivered) {
  auto other = bus_.Connect();
  Subscription mine = OnTick(server_->UniqueName(), "mine");
  Subscription any = OnTick("", "any");
  Tick(*other, 1);
  ASSERT_TRUE(server_->Emit("/elsewhere", kInterface, "Tick", {bus::Variant::Int32(2)}));
  ASSERT_TRUE(server_->Emit(kPath, kInterface, "Tock", {bus::Variant::Int32(3)}));
  Tick(*server_, 4);
  // Each signal goes to the subscriptions in the order they were made.
  const std::vector<std::string> seen = events_.Until("any 4");
  EXPECT_EQ(Of("mine", seen), (std::vector<std::string>{"mine 4"}));
  EXPECT_EQ(Of("any", seen), (std::vector<std::string>{"any 1"}));
}

// The bus stamps each signal with the sender's unique name; a subscription to a well-known name
// takes the signals of whichever connection owns it, before and after the owner changes.
TEST_F(OnSignalTest, WellKnownSenderFollowsItsOwner) {
  auto first = bus_.Connect();
  auto second = bus_.Connect();
  Subscription beforeOwner = OnTick(kOwnedName, "early");
  testing::TestBus::Own(*first, kOwnedName);
  Subscription afterOwner = OnTick(kOwnedName, "late");
  // Takes every Tick, so that the bus routes the non-owner's too.
  Subscription any = OnTick("", "any");

  Tick(*first, 1);
  testing::TestBus::CallDriver(*first, "ReleaseName", {bus::Variant::String(kOwnedName)});
  Tick(*first, 2);  // no longer the owner
  testing::TestBus::Own(*second, kOwnedName);
  Tick(*second, 3);
  Tick(*first, 4);
  Tick(*second, 5);
  // Each signal goes to the subscriptions in the order they were made: "any" last.
  const std::vector<std::string> seen = events_.Until("any 5");
  for (const std::string label : {"early", "late"}) {
    EXPECT_EQ(Of(label, seen), (std::vector<std::string>{label + " 1", label + " 3", label + " 5"}))
        << label;
  }
  EXPECT_EQ(Of("any", seen), (std::vector<std::string>{"any 1", "any 2", "any 3", "any 4"}));
}

TEST_F(OnSignalTest, TheHandleHoldsTheMatchRules) {
  testing::MatchMonitor monitor(bus_);
  const std::string rule = MatchRuleOf({server_->UniqueName(), kPath, kInterface, "Tick"});
  const std::string ownerRule =
      "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='" +
      std::string(kOwnedName) + "'";
  Subscription first = OnTick(server_->UniqueName(), "first");
  Subscription second = OnTick(server_->UniqueName(), "second");
  Subscription owned = OnTick(kOwnedName, "owned");
  EXPECT_EQ(monitor.Adds(rule), 1);  // the connection counts the rule's users
  EXPECT_EQ(monitor.Adds(ownerRule), 1);

  Subscription moved = std::move(first);
  EXPECT_FALSE(first.Active());
  first.Cancel();  // an empty handle: nothing to give back
  EXPECT_EQ(monitor.Removes(rule), 0);
  moved = Subscription();
  EXPECT_EQ(monitor.Removes(rule), 0);  // still used by the second
  // The first one's handler, made earlier, would report before the second's.
  Tick(*server_, 1);
  EXPECT_EQ(events_.Until("second 1"), std::vector<std::string>{});

  second.Cancel();
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(monitor.Removes(rule), 1);
  owned = Subscription();
  EXPECT_EQ(monitor.Removes(ownerRule), 1);
  // Nothing reaches a cancelled handler, which would report before the sentinel made after it.
  Subscription sentinel = OnTick("", "sentinel");
  Tick(*server_, 2);
  EXPECT_EQ(events_.Until("sentinel 2"), std::vector<std::string>{});
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated) from the proxy's object.
std::vector<bus::Variant> Changes(const std::string& interfaceName,
                                  const std::map<std::string, bus::Variant>& changed,
                                  const std::vector<std::string>& invalidated = {}) {
  return {bus::Variant::String(interfaceName), bus::ToVariant(changed),
          bus::ToVariant(invalidated)};
}

TEST_F(OnSignalTest, APropertysNewValuesArriveTyped) {
  ObjectProxy proxy(client_, server_->UniqueName(), kPath);
  auto owner = proxy.OnPropertyChanged(
      kInterface, "Owner", [this](const std::string& owner) { events_.Add("owner " + owner); });
  ASSERT_TRUE(owner) << owner.error().text();
  struct Case {
    const char* what;
    std::vector<bus::Variant> body;
  };
  const std::vector<Case> cases = {
      {"a new value", Changes(kInterface, {{"Owner", bus::Variant::String("alice")}})},
      {"among others", Changes(kInterface, {{"Size", bus::Variant::Uint32(3)},
                                            {"Owner", bus::Variant::String("bob")}})},
      {"another property", Changes(kInterface, {{"Size", bus::Variant::Uint32(4)}})},
      {"another interface", Changes("com.example.Other", {{"Owner", bus::Variant::String("eve")}})},
      {"invalidated only", Changes(kInterface, {}, {"Owner"})},
      {"another type", Changes(kInterface, {{"Owner", bus::Variant::Uint32(7)}})},
      {"not a PropertiesChanged body", {bus::Variant::String(kInterface)}},
      {"the last", Changes(kInterface, {{"Owner", bus::Variant::String("carol")}})},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->Emit(kPath, kPropertiesInterface, "PropertiesChanged", c.body)) << c.what;
  }
  EXPECT_EQ(events_.Until("owner carol"), (std::vector<std::string>{"owner alice", "owner bob"}));
  EXPECT_EQ(owner->Dropped(), 2u);  // the value of another type and the malformed body
}

TEST_F(OnSignalTest, AProxyWithoutConnectionGivesItsError) {
  ObjectProxy unattached;
  auto noConnection = unattached.OnSignal(kInterface, "Tick", [](int32_t) {});
  ASSERT_FALSE(noConnection);
  EXPECT_EQ(noConnection.error().text(), "proxy is not attached to a connection");
  ObjectProxy unreachable(
      bus::Result<std::shared_ptr<bus::Connection>>(bus::Error::Failed("no bus")), kOwnedName,
      kPath);
  auto failed = unreachable.OnSignal(kInterface, "Tick", [](int32_t) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no bus");
}

}  // namespace
}  // namespace hardenix::proxy::on_signal_test
