// SPDX-License-Identifier: LGPL-2.1-or-later
// The signal loop on a private bus, with signals sent by real peers. Every wait ends with a
// sentinel signal: signals are dispatched in arrival order, each completely before the next, so
// once a handler has seen the sentinel, everything sent before it has been dispatched.
#include "hardenix/proxy/signal_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "hardenix/bus/queue.h"
#include "tests/proxy/test_bus.h"

namespace hardenix::proxy::signal_loop_test {
namespace {

constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kProps[] = "org.freedesktop.DBus.Properties";
constexpr char kTest[] = "com.example.Test";
constexpr auto kDeadline = std::chrono::seconds(20);

using proxy::testing::Events;

std::string Describe(const bus::Message& s) {
  return s.sender + " " + s.path + " " + s.interface + "." + s.member;
}

// A handler reporting each signal as "sender path interface.Member", skipping those of the
// bus driver (NameAcquired and the like).
SignalHandlerFunc Record(Events& events) {
  return [&events](const bus::Message& signal) {
    if (signal.sender != "org.freedesktop.DBus") events.Add(Describe(signal));
  };
}

class SignalLoopTest : public ::testing::Test {
 protected:
  SignalLoopTest()
      : receiver_(bus_.Connect()),
        peerA_(bus_.Connect()),
        peerB_(bus_.Connect()),
        loop_(receiver_, 64) {
    proxy::testing::TestBus::AddMatch(*receiver_, "type='signal'");
    // The sentinel handler sees every signal.
    loop_.AddHandler(std::nullopt, Record(all_));
  }

  void Emit(bus::Connection& peer, const std::string& path, const std::string& iface,
            const std::string& member) {
    ASSERT_TRUE(peer.Emit(path, iface, member, {}));
  }
  // Sends a sentinel from each peer and waits until the loop has dispatched both; returns what
  // the handler without rule saw besides them. The bus keeps each sender's signals in order but
  // may interleave two senders' signals in any order, hence one sentinel per peer.
  std::vector<std::string> Flush() {
    Emit(*peerB_, "/done", kTest, "Done");
    Emit(*peerA_, "/done", kTest, "Done");
    const std::string doneB = Name(*peerB_, "/done", kTest, "Done");
    std::vector<std::string> seen = all_.Until(Name(*peerA_, "/done", kTest, "Done"));
    if (std::erase(seen, doneB) == 0) {
      std::vector<std::string> more = all_.Until(doneB);
      seen.insert(seen.end(), more.begin(), more.end());
    }
    return seen;
  }
  std::string Name(const bus::Connection& peer, const std::string& path, const std::string& iface,
                   const std::string& member) {
    return peer.UniqueName() + " " + path + " " + iface + "." + member;
  }

  proxy::testing::TestBus bus_;
  std::shared_ptr<bus::Connection> receiver_, peerA_, peerB_;
  SignalLoop loop_;
  Events all_;
};

TEST_F(SignalLoopTest, RuleSelectsPathAndNameFromAnySender) {
  Events changes;
  loop_.AddHandler(SignalRule{"", kPath, std::string(kProps) + ".PropertiesChanged"},
                   Record(changes));
  loop_.Start();
  Emit(*peerA_, kPath, kProps, "PropertiesChanged");
  Emit(*peerA_, "/other", kProps, "PropertiesChanged");
  Emit(*peerA_, kPath, kTest, "PropertiesChanged");
  Emit(*peerB_, kPath, kProps, "PropertiesChanged");
  Emit(*peerB_, kPath, kProps, "Other");
  EXPECT_EQ(Flush().size(), 5u);  // the handler without rule saw everything
  EXPECT_EQ(changes.Drain(),
            (std::vector<std::string>{Name(*peerA_, kPath, kProps, "PropertiesChanged"),
                                      Name(*peerB_, kPath, kProps, "PropertiesChanged")}));
}

TEST_F(SignalLoopTest, SenderIsTheUniqueNameOnly) {
  proxy::testing::TestBus::Own(*peerA_, "com.example.PeerA");
  Events byUnique, byWellKnown;
  loop_.AddHandler(SignalRule{peerA_->UniqueName(), "", ""}, Record(byUnique));
  loop_.AddHandler(SignalRule{"com.example.PeerA", "", ""}, Record(byWellKnown));
  loop_.Start();
  Emit(*peerB_, "/b", kTest, "FromB");
  Emit(*peerA_, "/a", kTest, "FromA");
  Flush();
  // Handlers run one after another, so the marker may reach this handler a moment later.
  EXPECT_EQ(byUnique.Until(Name(*peerA_, "/done", kTest, "Done")),
            (std::vector<std::string>{Name(*peerA_, "/a", kTest, "FromA")}));
  EXPECT_TRUE(byWellKnown.Drain().empty());
}

TEST_F(SignalLoopTest, MatchingHandlersAreAllCalledAndNoCallbackIsSkipped) {
  Events first, second;
  SignalRule rule{"", "/x", std::string(kTest) + ".Ping"};
  loop_.AddHandler(rule, Record(first));
  loop_.AddHandler(rule, nullptr);
  loop_.AddHandler(rule, Record(second));
  loop_.Start();
  Emit(*peerA_, "/x", kTest, "Ping");
  Flush();
  EXPECT_EQ(first.Drain().size(), 1u);
  EXPECT_EQ(second.Drain().size(), 1u);
}

TEST_F(SignalLoopTest, IdsCountUpAndAreNeverReused) {
  // The fixture's handler took id 1.
  SignalHandlerId a = loop_.AddHandler(std::nullopt, nullptr);
  SignalHandlerId b = loop_.AddHandler(std::nullopt, nullptr);
  SignalHandlerId c = loop_.AddHandler(std::nullopt, nullptr);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(c, 4);
  loop_.RemoveHandler(b);
  EXPECT_EQ(loop_.AddHandler(std::nullopt, nullptr), c + 1);
  EXPECT_EQ(SignalLoop(receiver_, 1).AddHandler(std::nullopt, nullptr), 1);
}

TEST_F(SignalLoopTest, RemovedHandlerIsNotCalledAndNegativeIdsChangeNothing) {
  Events kept, removed;
  SignalHandlerId keptId = loop_.AddHandler(SignalRule{"", "/x", ""}, Record(kept));
  SignalHandlerId removedId = loop_.AddHandler(SignalRule{"", "/x", ""}, Record(removed));
  loop_.RemoveHandler(removedId);
  loop_.RemoveHandler(-1);
  loop_.RemoveHandler(-2);
  loop_.RemoveHandler(removedId + 100);
  loop_.Start();
  Emit(*peerA_, "/x", kTest, "Ping");
  Flush();
  EXPECT_EQ(kept.Drain().size(), 1u);
  EXPECT_TRUE(removed.Drain().empty());
  EXPECT_GT(keptId, 0);
}

TEST_F(SignalLoopTest, StopDispatchesWhatIsQueuedAndNothingLater) {
  // Holds the loop's thread in the first callback until the other signals are queued.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> got;  // written on the loop's thread, read after it ended
  auto loop = std::make_unique<SignalLoop>(receiver_, 16);
  loop->AddHandler(SignalRule{"", "/seq", ""}, [&](const bus::Message& s) {
    if (s.member == "One") released.wait();
    got.push_back(s.member);
  });
  // Sees each signal after the loop's sink, which was registered first.
  bus::Queue<std::string> arrived;
  loop->Start();
  uint64_t watcher =
      receiver_->AddSignalSink([&](const bus::Message& s) { arrived.Push(s.member); });
  auto waitArrived = [&](const std::string& member) {
    while (auto m = arrived.PopFor(kDeadline)) {
      if (*m == member) return;
    }
    FAIL() << member << " never arrived";
  };
  for (const char* member : {"One", "Two", "Three"}) Emit(*peerA_, "/seq", kTest, member);
  waitArrived("Three");
  loop->Stop();
  Emit(*peerA_, "/seq", kTest, "Four");
  waitArrived("Four");
  release.set_value();
  loop.reset();  // waits for the receiving thread
  receiver_->RemoveSignalSink(watcher);
  EXPECT_EQ(got, (std::vector<std::string>{"One", "Two", "Three"}));
}

// A loop whose last owner is dropped inside one of its handlers (a proxy released on the loop's
// thread) ends its thread instead of waiting for itself.
TEST_F(SignalLoopTest, DroppedInsideItsOwnHandler) {
  loop_.Start();
  auto loop = std::make_shared<SignalLoop>(receiver_, 8);
  std::promise<void> dropped;
  loop->AddHandler(SignalRule{"", "/drop", ""}, [&loop, &dropped](const bus::Message&) {
    loop.reset();  // the last reference: the loop is destroyed here, on its own thread
    dropped.set_value();
  });
  loop->Start();
  Emit(*peerA_, "/drop", kTest, "Drop");
  ASSERT_EQ(dropped.get_future().wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(loop, nullptr);
  Flush();  // the connection still serves the other loop
}

TEST(SignalRuleTest, EmptyFieldsMatchAnythingOthersExactly) {
  bus::Message s;
  s.sender = ":1.7";
  s.path = "/a/b";
  s.interface = "com.example.I";
  s.member = "M";
  struct Case {
    SignalRule rule;
    bool want;
  };
  for (const Case& c :
       {Case{{}, true}, Case{{":1.7", "/a/b", "com.example.I.M"}, true},
        Case{{":1.8", "", ""}, false}, Case{{"", "/a", ""}, false}, Case{{"", "/a/b/", ""}, false},
        Case{{"", "", "com.example.I"}, false}, Case{{"", "", "com.example.I.M2"}, false}}) {
    SCOPED_TRACE(c.rule.sender + "|" + c.rule.path + "|" + c.rule.name);
    EXPECT_EQ(c.rule.Matches(s), c.want);
  }
}

}  // namespace
}  // namespace hardenix::proxy::signal_loop_test
