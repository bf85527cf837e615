// SPDX-License-Identifier: LGPL-2.1-or-later
// The proxy's signal side on a private bus: subscriptions dispatched by a real signal loop,
// signals sent by a real peer, and the match rules that reach the bus counted by a monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hardenix/proxy/object.h"
#include "hardenix/proxy/prop.h"
#include "hardenix/proxy/rule_counter.h"
#include "hardenix/proxy/signal_loop.h"
#include "tests/proxy/test_bus.h"
#include "tests/proxy/test_client.h"

namespace hardenix::proxy {
namespace {

// Checks how proxies subscribe to signals and how those subscriptions turn into match rules on the
// bus. A server connection emits, the client connection receives, and a running SignalLoop on the
// client connection hands signals to the callbacks, which note what they saw in an Events list.
// The tests wait for a last "done" event and compare what was recorded before it, while a monitor
// counts how often a rule text was added and removed. A proxy needs Attach first, then
// AttachSignalLoop, and subscriptions after that.
constexpr char kSignalInterface[] = "com.example.Test";

// A client of kSignalInterface.
struct SignalClient : testing::TestClient {
  SignalClient() : testing::TestClient(kSignalInterface) {}
};

class ProxySignalTest : public ::testing::Test {
 protected:
  // The loop is built on client_, the same connection that Proxy attaches, because
  // AttachSignalLoop stops the program when the two differ. It is started here, before a test
  // subscribes.
  ProxySignalTest()
      : server_(bus_.Connect()),
        client_(bus_.Connect()),
        loop_(std::make_shared<proxy::SignalLoop>(client_, 64)),
        monitor_(bus_) {
    loop_->Start();
  }

  // A proxy of the server's object at `path` (each test uses paths of its own, since the rule
  // counter lives as long as the test binary).
  std::unique_ptr<SignalClient> Proxy(const std::string& path, bool ruleAuto = true) {
    // Attach has to come first: it gives the proxy the connection that AttachSignalLoop compares
    // with the loop's.
    auto proxy = std::make_unique<SignalClient>();
    proxy->Attach(client_, server_->UniqueName(), path);
    proxy->AttachSignalLoop(loop_, ruleAuto);
    return proxy;
  }

  // The body has the standard three parts: interface name, map of changed values, list of
  // invalidated names. A failed ASSERT in this helper leaves the helper alone, and the calling
  // test runs on.
  void EmitChanged(const std::string& path, const std::string& iface, const VariantMap& changed,
                   const std::vector<std::string>& invalidated) {
    ASSERT_TRUE(server_->Emit(
        path, kPropertiesInterface, "PropertiesChanged",
        {bus::Variant::String(iface), bus::ToVariant(changed), bus::ToVariant(invalidated)}));
  }
  // A PropertiesChanged of the sentinel property "Done", which a test watches last.
  void EmitDone(const std::string& path) {
    // Signals from one sender arrive in the order sent, so once "done" is recorded, the effects of
    // earlier signals are already in the list. That lets a test show that something did not happen
    // without sleeping.
    EmitChanged(path, kSignalInterface, {{"Done", bus::Variant::Bool(true)}}, {});
  }
  // The callback keeps a reference to `events`, so the list has to live as long as signals can
  // still reach the subscription.
  void WatchDone(ObjectProxy& proxy, testing::Events& events) {
    ASSERT_TRUE(proxy.ConnectPropertyChanged(kSignalInterface, "Done",
                                             [&events](bool, auto&) { events.Add("done"); }));
  }
  // The monitor is asked by exact text, so this has to build the rule from the same path and
  // unique name that the proxy uses.
  std::string Rule(const std::string& path) {
    return MatchRulePropertiesChanged(path, server_->UniqueName());
  }

  // The order of these members matters: connections come from bus_, and loop_ is constructed with
  // client_.
  testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_, client_;
  std::shared_ptr<proxy::SignalLoop> loop_;
  testing::MatchMonitor monitor_;
};

TEST(MatchRuleTest, TextsPutEveryPartInUnchanged) {
  EXPECT_EQ(MatchRulePropertiesChanged("/a/b", ":1.5"),
            "type='signal',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',path='/a/b',sender=':1.5'");
  EXPECT_EQ(MatchRuleSignal("com.example.I", "Changed", "/p", "com.example.S"),
            "type='signal',interface='com.example.I',member='Changed',path='/p',"
            "sender='com.example.S'");
}

// Both proxies watch the same path and sender and so need the same rule text. The first
// subscription sends it, the second shares it, and it is taken back when the last handler goes:
// removes stay at 0 after the first RemoveHandler and reach 1 after the second.
TEST_F(ProxySignalTest, TwoProxiesShareOneBusRule) {
  auto first = Proxy("/shared");
  auto second = Proxy("/shared");
  auto noop = [](const std::string&, const VariantMap&, const std::vector<std::string>&) {};
  auto a = first->ConnectPropertiesChanged(noop);
  auto b = second->ConnectPropertiesChanged(noop);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_GE(*a, 1);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(monitor_.Adds(Rule("/shared")), 1);
  first->RemoveHandler(*a);
  EXPECT_EQ(monitor_.Removes(Rule("/shared")), 0);
  second->RemoveHandler(*b);
  EXPECT_EQ(monitor_.Removes(Rule("/shared")), 1);
}

TEST_F(ProxySignalTest, OneRuleTextLivesWhileItHasHandlers) {
  auto proxy = Proxy("/rule");
  std::string text = MatchRuleSignal(kSignalInterface, "Ping", "/rule", server_->UniqueName());
  // The text is what the bus is asked for, while this rule selects which of the delivered signals
  // reach the handler. The two are given separately and should describe the same signal.
  proxy::SignalRule rule{"", "/rule", std::string(kSignalInterface) + ".Ping"};
  auto a = proxy->ConnectSignal(text, rule, [](const bus::Message&) {});
  auto b = proxy->ConnectSignal(text, rule, [](const bus::Message&) {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(monitor_.Adds(text), 1);
  proxy->RemoveHandler(*a);
  EXPECT_EQ(monitor_.Removes(text), 0);
  proxy->RemoveHandler(*b);
  EXPECT_EQ(monitor_.Removes(text), 1);
  // The text left the bus with its last handler, so a new subscription has to send it again: adds
  // go from 1 to 2, and RemoveAllHandlers brings removes level.
  auto cResult = proxy->ConnectSignal(text, rule, [](const bus::Message&) {});
  ASSERT_TRUE(cResult);
  EXPECT_EQ(monitor_.Adds(text), 2);
  proxy->RemoveAllHandlers();
  EXPECT_EQ(monitor_.Removes(text), 2);
}

TEST_F(ProxySignalTest, PropertyCallbacksGetChangedAndInvalidatedValues) {
  auto proxy = Proxy("/props");
  testing::Events events;
  // Returns a callback that holds its own copy of `name`, since the argument is gone by the time a
  // signal arrives.
  auto record = [&events](const std::string& name) {
    return [&events, name](bool has, const bus::Variant& v) {
      events.Add(name + (has ? " " + v.DebugString() : " invalidated"));
    };
  };
  ASSERT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Name", record("Name")));
  ASSERT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Count", record("Count")));
  ASSERT_TRUE(proxy->ConnectPropertyChanged("com.example.Other", "Name", record("Other")));
  WatchDone(*proxy, events);
  EXPECT_EQ(monitor_.Adds(Rule("/props")), 1);  // one dispatch handler for all properties

  // Name is both changed and invalidated here, so its callback runs twice, first with the value
  // and then without one. The next signal has another path and must not show up at all.
  EmitChanged("/props", kSignalInterface,
              {{"Name", bus::Variant::String("x")}, {"Count", bus::Variant::Uint32(3)}}, {"Name"});
  EmitChanged("/elsewhere", kSignalInterface, {{"Name", bus::Variant::String("no")}}, {});
  EmitDone("/props");
  std::vector<std::string> got = events.Until("done");
  // Count comes before Name although Name was subscribed first: the changed values are visited in
  // key order, and the invalidated names follow. "Other" is absent because its subscription names
  // a different interface.
  std::vector<std::string> want = {"Count " + bus::Variant::Uint32(3).DebugString(),
                                   "Name " + bus::Variant::String("x").DebugString(),
                                   "Name invalidated"};
  EXPECT_EQ(got, want);
}

TEST_F(ProxySignalTest, TypedAccessorsPassOnlyTheirType) {
  auto proxy = Proxy("/typed");
  testing::Events events;
  ProxyPropString name(proxy.get(), "Name");
  ProxyPropUint32 count(proxy.get(), "Count");
  ASSERT_TRUE(name.ConnectChanged([&](bool has, const std::string& v) {
    events.Add("Name " + std::to_string(has) + " '" + v + "'");
  }));
  ASSERT_TRUE(count.ConnectChanged([&](bool has, const uint32_t& v) {
    events.Add("Count " + std::to_string(has) + " " + std::to_string(v));
  }));
  EXPECT_EQ(name.ConnectChanged(nullptr).error().text(), "no callback was given");
  WatchDone(*proxy, events);

  // The two types are swapped on purpose: a string accessor given a uint32, or the reverse, stays
  // silent, so this signal leaves no event.
  EmitChanged("/typed", kSignalInterface,
              {{"Name", bus::Variant::Uint32(1)}, {"Count", bus::Variant::String("2")}}, {});
  EmitChanged("/typed", kSignalInterface,
              {{"Name", bus::Variant::String("n")}, {"Count", bus::Variant::Uint32(2)}}, {});
  // An invalidated property has no value to pass on, so the callbacks get has = false with an
  // empty string or 0.
  EmitChanged("/typed", kSignalInterface, {}, {"Name", "Count"});
  EmitDone("/typed");
  // Changed values come in key order, Count before Name; invalidated names come in the order of
  // the list that was sent, Name before Count.
  EXPECT_EQ(events.Until("done"),
            (std::vector<std::string>{"Count 1 2", "Name 1 'n'", "Name 0 ''", "Count 0 0"}));
}

TEST_F(ProxySignalTest, RemovingTheDispatchDropsCallbacksUntilResubscribed) {
  auto proxy = Proxy("/again");
  testing::Events events;
  ASSERT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Name",
                                            [&](bool, auto&) { events.Add("first"); }));
  // The property callbacks hang on one dispatch handler. Removing it also discards them, so the
  // later subscription must not bring "first" back to life.
  proxy->RemoveHandler(kPropertiesChangedHandler);
  EXPECT_EQ(monitor_.Removes(Rule("/again")), 1);
  ASSERT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Name",
                                            [&](bool, auto&) { events.Add("second"); }));
  EXPECT_EQ(monitor_.Adds(Rule("/again")), 2);
  WatchDone(*proxy, events);
  EmitChanged("/again", kSignalInterface, {{"Name", bus::Variant::String("x")}}, {});
  EmitDone("/again");
  EXPECT_EQ(events.Until("done"), std::vector<std::string>{"second"});
}

TEST_F(ProxySignalTest, WholePropertiesChangedAndRemoveAll) {
  auto proxy = Proxy("/whole");
  testing::Events events;
  // A signal carrying Done leaves two events, the summary first, so the summary of the last signal
  // is part of what Until returns.
  auto id = proxy->ConnectPropertiesChanged([&](const std::string& iface, const VariantMap& changed,
                                                const std::vector<std::string>& invalidated) {
    events.Add(iface + " " + std::to_string(changed.size()) + " " +
               std::to_string(invalidated.size()));
    if (changed.count("Done")) events.Add("done");
  });
  ASSERT_TRUE(id);
  // A body of another shape is dropped.
  ASSERT_TRUE(server_->Emit("/whole", kPropertiesInterface, "PropertiesChanged",
                            {bus::Variant::String(kSignalInterface)}));
  // One changed value and two invalidated names give "com.example.Other 1 2"; a handler for the
  // whole signal is not limited to one interface.
  EmitChanged("/whole", "com.example.Other", {{"A", bus::Variant::Bool(true)}}, {"B", "C"});
  EmitDone("/whole");
  EXPECT_EQ(
      events.Until("done"),
      (std::vector<std::string>{"com.example.Other 1 2", std::string(kSignalInterface) + " 1 0"}));
  proxy->RemoveHandler(kAllHandlers);
  EXPECT_EQ(monitor_.Removes(Rule("/whole")), 1);
}

TEST_F(ProxySignalTest, WithoutRuleAutoNoMatchRuleIsSent) {
  // Without a rule the bus does not deliver broadcast signals to a connection, and this proxy
  // sends none of its own, so the test adds a wide one by hand.
  testing::TestBus::AddMatch(*client_, "type='signal'");  // the caller's own rule
  auto proxy = Proxy("/manual", false);
  testing::Events events;
  // The text is not a valid match rule, which does no harm here because it is not sent; the signal
  // is selected by the path and member given next to it.
  auto id = proxy->ConnectSignal("type='ignored'",
                                 {"", "/manual", std::string(kSignalInterface) + ".Ping"},
                                 [&](const bus::Message& s) { events.Add(s.member); });
  ASSERT_TRUE(id);
  WatchDone(*proxy, events);
  ASSERT_TRUE(server_->Emit("/manual", kSignalInterface, "Ping", {}));
  EmitDone("/manual");
  EXPECT_EQ(events.Until("done"), std::vector<std::string>{"Ping"});
  proxy->RemoveHandler(*id);
  proxy->RemoveAllHandlers();
  // Neither subscribing nor removing may touch the bus, so all three counts stay at zero even
  // after RemoveAllHandlers.
  EXPECT_EQ(monitor_.Adds("type='ignored'"), 0);
  EXPECT_EQ(monitor_.Adds(Rule("/manual")), 0);
  EXPECT_EQ(monitor_.Removes(Rule("/manual")), 0);
}

TEST_F(ProxySignalTest, RefusedAddMatchRegistersNothing) {
  auto proxy = Proxy("/refused");
  // The loop hands out consecutive ids, which makes an id a probe: if the refused subscription had
  // registered a handler, even for a moment, the next id would be before + 2.
  SignalHandlerId before = loop_->AddHandler(std::nullopt, nullptr);
  EXPECT_FALSE(proxy->ConnectSignal("type='nonsense'", {}, [](const bus::Message&) {}));
  EXPECT_EQ(loop_->AddHandler(std::nullopt, nullptr), before + 1);
}

TEST_F(ProxySignalTest, SecondAttachSignalLoopChangesNothing) {
  auto proxy = Proxy("/second");
  auto idle = std::make_shared<proxy::SignalLoop>(client_, 4);  // never started
  // Both arguments differ from the first attachment, so a replaced loop would show as a "done"
  // that does not arrive, and a replaced flag as a missing rule.
  proxy->AttachSignalLoop(idle, false);
  testing::Events events;
  WatchDone(*proxy, events);
  EXPECT_EQ(monitor_.Adds(Rule("/second")), 1);  // still rule-auto
  EmitDone("/second");
  events.Until("done");  // dispatched by the first loop
  proxy->RemoveAllHandlers();
}

TEST_F(ProxySignalTest, CallbacksMaySubscribeAndRemove) {
  auto proxy = Proxy("/reentrant");
  testing::Events events;
  // The callback removes the handler that is dispatching it and subscribes again, so dispatch must
  // not hold a lock that those calls need. "removed" is added last, so Done is already watched
  // when the test sees it and emits.
  ASSERT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Name", [&](bool, auto&) {
    proxy->RemoveHandler(kPropertiesChangedHandler);
    WatchDone(*proxy, events);
    events.Add("removed");
  }));
  EmitChanged("/reentrant", kSignalInterface, {{"Name", bus::Variant::String("x")}}, {});
  EXPECT_EQ(events.Until("removed"), std::vector<std::string>{});
  EmitDone("/reentrant");
  events.Until("done");
  proxy->RemoveAllHandlers();
}

// Subscriptions and removals on several threads while signals arrive: afterwards every rule
// that reached the bus has left it again, and a fresh subscription still works.
TEST_F(ProxySignalTest, SubscriptionsRaceSignalDelivery) {
  auto proxy = Proxy("/race");
  std::atomic<bool> running = true;
  // Sends until the churning threads are finished, or at most 2000 signals.
  std::thread sender([&] {
    for (uint32_t i = 0; running && i < 2000; ++i) {
      EmitChanged("/race", kSignalInterface, {{"Count", bus::Variant::Uint32(i)}}, {"Name"});
    }
  });
  auto churn = [&](int round) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(proxy->ConnectPropertyChanged(kSignalInterface, "Count", [](bool, auto&) {}));
      auto idResult = proxy->ConnectPropertiesChanged(
          [](const std::string&, const VariantMap&, const std::vector<std::string>&) {});
      ASSERT_TRUE(idResult);
      auto& id = *idResult;
      // The rounds differ so that the threads remove different things at different times. Round 0
      // removes the dispatch handler at i = 0, 3, 6 and everything at i = 0, 5, 10, 15; round 1
      // does so at i = 2, 5, 8 and at i = 1, 6, 11, 16.
      proxy->RemoveHandler((i + round) % 3 == 0 ? kPropertiesChangedHandler : id);
      if (i % 5 == round) proxy->RemoveAllHandlers();
    }
  };
  std::thread first(churn, 0), second(churn, 1);
  first.join();
  second.join();
  running = false;
  sender.join();
  // Runs after all three threads are joined, so no late subscription can upset the counts below.
  proxy->RemoveAllHandlers();
  EXPECT_EQ(monitor_.Adds(Rule("/race")), monitor_.Removes(Rule("/race")));
  // Without this check the comparison above would also hold if no rule had ever reached the bus,
  // as 0 equals 0.
  EXPECT_GE(monitor_.Adds(Rule("/race")), 1);

  testing::Events events;
  WatchDone(*proxy, events);
  EmitDone("/race");
  events.Until("done");
}

TEST_F(ProxySignalTest, ProxyDroppedDuringDispatchIsSafe) {
  auto dropped = Proxy("/drop");
  auto watcher = Proxy("/drop");
  testing::Events events;
  // `entered` tells the test that callback A is running, and `release` keeps it there until the
  // proxy is gone. Each promise can be set once, which is enough because A is emitted once.
  std::promise<void> entered, release;
  ASSERT_TRUE(dropped->ConnectPropertyChanged(kSignalInterface, "A", [&](bool, auto&) {
    entered.set_value();
    release.get_future().wait();
    events.Add("A");
  }));
  ASSERT_TRUE(dropped->ConnectPropertyChanged(kSignalInterface, "B",
                                              [&](bool, auto&) { events.Add("B"); }));
  WatchDone(*watcher, events);
  // Both properties travel in one signal and are visited in key order, so B is still to come while
  // A blocks.
  EmitChanged("/drop", kSignalInterface,
              {{"A", bus::Variant::Bool(true)}, {"B", bus::Variant::Bool(true)}}, {});
  entered.get_future().wait();
  // This has to return while A is still blocked: `release` is set afterwards, so a destructor that
  // waited for the callback would hang here. B must not run once the proxy is gone.
  dropped.reset();  // removes its subscriptions while its callback runs
  release.set_value();
  // The watcher has its own subscription to the same path, so it still receives Done after the
  // other proxy has left.
  EmitDone("/drop");
  EXPECT_EQ(events.Until("done"), std::vector<std::string>{"A"});
}

TEST_F(ProxySignalTest, NilCallbacksAreRefusedBeforeSetUp) {
  // This proxy has neither a connection nor a loop. The missing callback has to be noticed first,
  // since subscribing without a loop ends the program instead of returning an error.
  ObjectProxy bare;
  auto id = bare.ConnectPropertiesChanged(nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "no callback was given");
}

TEST(ProxySignalFaultTest, SubscriptionBeforeInitStops) {
  // The threadsafe style runs the test binary anew for the dying statement, instead of going on in
  // a forked copy of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ObjectProxy bare;
  const char* message = "proxy::ObjectProxy::AttachSignalLoop must be called before subscribing";
  EXPECT_DEATH((void)bare.ConnectSignal("", {}, [](const bus::Message&) {}), message);
  EXPECT_DEATH(bare.RemoveAllHandlers(), message);
  EXPECT_DEATH((void)bare.ConnectPropertyChanged("a.b", "c", [](bool, auto&) {}), message);
}

TEST(ProxySignalFaultTest, LoopOfAnotherConnectionStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TestBus bus;
  ObjectProxy proxy;
  proxy.Attach(bus.Connect(), "com.example.S", "/p");
  // Each Connect gives a connection of its own, so the loop and the proxy are on the same bus but
  // not on the same connection.
  auto loop = std::make_shared<proxy::SignalLoop>(bus.Connect(), 4);
  EXPECT_DEATH(proxy.AttachSignalLoop(loop, true), "dbus conn not same");
}

}  // namespace
}  // namespace hardenix::proxy
