// SPDX-License-Identifier: LGPL-2.1-or-later
// Property change announcements on a real private bus, each checked by a subscriber: emit
// kinds, the delay with its merge and flush, EmitPropertiesChanged, and the error texts.
#include "dbusutil/prop_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbusutil/introspectable.h"
#include "tests/dbusutil/prop_test_fixture.h"

namespace hardenix::dbusutil::testing {
namespace {

using Changed = std::vector<std::pair<std::string, bus::Variant>>;
using Names = std::vector<std::string>;

std::string TextOf(const bus::Result<void>& err) {
  return err ? "<none>" : err.error().text();
}

class PropChangesTest : public PropsTest {
 protected:
  // One change callback on every property, counting calls.
  void CountCallbacks() {
    // callbacks_ is one total for these four names, so a test learns how many callbacks ran, not
    // for which property. A failed ASSERT_TRUE leaves only this helper, and the calling test runs
    // on.
    for (const char* name : {"Count", "Name", "Level", "Quiet"}) {
      ASSERT_TRUE(
          server_->ConnectChanged(object_, name, [this](const PropertyChanged&) { ++callbacks_; }));
    }
  }
  // Atomic, so a callback may count from a thread other than the test's.
  std::atomic<int> callbacks_{0};
};

TEST_F(PropChangesTest, EmitPropertyChangedFollowsTheEmitKind) {
  CountCallbacks();
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Quiet", int32_t{1}));
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Count", int32_t{2}));
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Level", int32_t{3}));
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Rec", Pair{"p", 4}));
  auto got = Announced();
  // Four successful calls give three signals: Quiet is declared Emit::kNever, so its call returns
  // success and sends nothing.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& a : got) {
    EXPECT_EQ(a.signature, "sa{sv}as");
    EXPECT_EQ(a.interfaceName, kInterface);
    EXPECT_EQ(a.path, kPath);
  }
  // The parentheses around a braced list keep its commas from splitting the macro's arguments.
  EXPECT_EQ(got[0].changed, (Changed{{"Count", bus::Variant::Int32(2)}}));
  EXPECT_EQ(got[0].invalidated, Names{});
  // Level is declared Emit::kInvalidates, so its name travels in the invalidated list and the
  // value 3 is not sent.
  EXPECT_EQ(got[1].changed, Changed{});
  EXPECT_EQ(got[1].invalidated, Names{"Level"});
  EXPECT_EQ(got[2].changed, (Changed{{"Rec", bus::Variant::Struct({bus::Variant::String("p"),
                                                                   bus::Variant::Int32(4)})}}));
  EXPECT_EQ(callbacks_, 0);  // the explicit road calls no change callbacks
}

TEST_F(PropChangesTest, EmitPropertyChangedChecksTheDeclaration) {
  EXPECT_EQ(TextOf(service_->EmitPropertyChanged(object_, "Nope", int32_t{1})),
            "property not found");
  // The type has to match exactly: the number 1 would fit an int32, yet an int64 value is refused,
  // not converted.
  EXPECT_EQ(TextOf(service_->EmitPropertyChanged(object_, "Count", int64_t{1})),
            "property signature not equal");
  // An empty Value carries no type, so it fails the same signature check.
  EXPECT_EQ(TextOf(service_->EmitPropertyChanged(object_, "Count", Value())),
            "property signature not equal");
  // This object has the same type and properties as object_, but was never given to
  // NewServerObject, so the service does not know it.
  TestObject unexported;
  EXPECT_EQ(TextOf(service_->EmitPropertyChanged(unexported, "Count", int32_t{1})),
            "v is not exported");
  EXPECT_FALSE(service_->DelayEmitPropertyChanged(unexported));
  // One look at the end covers every refused call above, because the marker sent here would arrive
  // after any signal they had caused.
  EXPECT_TRUE(Announced().empty());
}

struct MergeCase {
  const char* what;
  // A list, not a map, because order and repeated names are what the merge is tested on.
  std::vector<std::pair<std::string, Value>> emitted;
  Changed changed;
  Names invalidated;
};

TEST_F(PropChangesTest, DelayMergesIntoOneSignal) {
  // In the first case Count=1, Name=x, Count=2 are held. The later Count replaces the value but
  // keeps its place, so the signal carries Count=2, then Name=x. Level emitted twice gives its
  // name once and no value.
  const MergeCase cases[] = {
      {"latest value, first position",
       {{"Count", int32_t{1}}, {"Name", "x"}, {"Count", int32_t{2}}},
       {{"Count", bus::Variant::Int32(2)}, {"Name", bus::Variant::String("x")}},
       {}},
      {"invalidates by name",
       {{"Level", int32_t{1}}, {"Name", "x"}, {"Level", int32_t{2}}},
       {{"Name", bus::Variant::String("x")}},
       {"Level"}},
      {"not-announced kinds dropped",
       {{"Quiet", int32_t{1}}, {"Name", "y"}},
       {{"Name", bus::Variant::String("y")}},
       {}},
  };
  CountCallbacks();
  for (const auto& c : cases) {
    // Each case opens its own delay. This returns only because the flush of the case before has
    // ended that delay; a second delay waits while one is open.
    auto flush = service_->DelayEmitPropertyChanged(object_);
    ASSERT_TRUE(flush) << c.what;
    for (const auto& [name, value] : c.emitted) {
      EXPECT_TRUE(service_->EmitPropertyChanged(object_, name, value)) << c.what;
    }
    // The marker signal behind Announced() still gets through while the delay is open; only
    // property changes wait.
    EXPECT_TRUE(Announced().empty()) << c.what;  // held back until the flush
    EXPECT_TRUE(flush()) << c.what;
    auto got = Announced();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].signature, "sa{sv}as");
    // Both sides are ordered lists, so this checks the position of each property as well as its
    // value.
    EXPECT_EQ(got[0].changed, c.changed) << c.what;
    EXPECT_EQ(got[0].invalidated, c.invalidated) << c.what;
  }
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(PropChangesTest, FlushWithNothingDueSendsNothing) {
  auto empty = service_->DelayEmitPropertyChanged(object_);
  ASSERT_TRUE(empty);
  // A flush with nothing held is a success, not an error, and sends no empty signal.
  EXPECT_TRUE(empty());
  auto quiet = service_->DelayEmitPropertyChanged(object_);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Quiet", int32_t{5}));
  // A failed check holds nothing back.
  EXPECT_FALSE(service_->EmitPropertyChanged(object_, "Count", int64_t{5}));
  // Quiet was dropped for its emit kind and Count was refused for its type, so again there is
  // nothing to send.
  EXPECT_TRUE(quiet());
  EXPECT_TRUE(Announced().empty());
  // The delay is over: announcements go out at once again.
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Count", int32_t{6}));
  EXPECT_EQ(Announced().size(), 1u);
}

TEST_F(PropChangesTest, AFlushFunctionWorksOnce) {
  auto flush = service_->DelayEmitPropertyChanged(object_);
  ASSERT_TRUE(flush);
  EXPECT_TRUE(flush());
  // The second call reports an error instead of sending the merged signal again.
  EXPECT_EQ(TextOf(flush()), "property changes already flushed");
  // The second call left the delay lock alone: a new delay opens and flushes as usual.
  auto again = service_->DelayEmitPropertyChanged(object_);
  // Reaching this line already shows that the lock is free: if it were still held, the call above
  // would not return.
  ASSERT_TRUE(again);
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Count", int32_t{1}));
  EXPECT_TRUE(again());
  EXPECT_EQ(Announced().size(), 1u);
}

TEST_F(PropChangesTest, SetFromTheBusIsNotHeldBack) {
  CountCallbacks();
  auto flush = service_->DelayEmitPropertyChanged(object_);
  ASSERT_TRUE(flush);
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Name", "held"));
  // Set goes out from the client connection, so the write takes the whole way of a bus request
  // while the delay is open on the server side.
  ASSERT_TRUE(ErrorOf(Set(kInterface, "Count", bus::Variant::Int32(9))));
  auto during = Announced();
  // Only Count is here: the automatic announcement neither waits for the flush nor takes the held
  // Name along.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].changed, (Changed{{"Count", bus::Variant::Int32(9)}}));
  EXPECT_EQ(callbacks_, 1);  // the automatic road calls them
  EXPECT_TRUE(flush());
  auto after = Announced();
  // Announced() removes what it returns, so Count is not seen a second time and only the flushed
  // Name is left.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].changed, (Changed{{"Name", bus::Variant::String("held")}}));
}

TEST_F(PropChangesTest, SecondDelayWaitsForTheFirstFlush) {
  auto first = service_->DelayEmitPropertyChanged(object_);
  ASSERT_TRUE(first);
  std::atomic<bool> secondOpen{false};
  std::function<bus::Result<void>()> second;
  // The second request has to run on its own thread. On the test thread it would wait for a flush
  // that the same thread makes further down, and the test would hang.
  std::thread opener([&] {
    second = service_->DelayEmitPropertyChanged(object_);
    secondOpen = true;
  });
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Count", int32_t{1}));
  // True whether the opener has not started yet or is already waiting, since the flag is set only
  // after the second delay has been granted.
  EXPECT_FALSE(secondOpen);
  // Flushed on another thread than the one that opened the delay.
  std::thread flusher([&] { EXPECT_TRUE(first()); });
  flusher.join();
  // Joining comes before any use of `second`: the variable has no lock, and the join is what makes
  // the opener's write visible here.
  opener.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(service_->EmitPropertyChanged(object_, "Count", int32_t{2}));
  EXPECT_TRUE(second());
  auto got = Announced();
  // Two signals, not one merged Count=2: the first value belonged to the first delay and went out
  // with its flush.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].changed, (Changed{{"Count", bus::Variant::Int32(1)}}));
  EXPECT_EQ(got[1].changed, (Changed{{"Count", bus::Variant::Int32(2)}}));
}

TEST_F(PropChangesTest, EmitPropertiesChangedSendsExactlyWhatItIsGiven) {
  CountCallbacks();
  auto flush = service_->DelayEmitPropertyChanged(object_);  // ignored by this road
  ASSERT_TRUE(flush);
  // Two empty lists still make a signal, unlike a flush with nothing held.
  EXPECT_TRUE(service_->EmitPropertiesChanged(object_, {}, {}));
  // Emit kinds are not consulted here: Quiet is sent although it is never announced otherwise, and
  // Count is sent by value. Secret is write-only and can still be named as invalidated.
  EXPECT_TRUE(service_->EmitPropertiesChanged(
      object_, {{"Quiet", int32_t{1}}, {"Count", int32_t{2}}}, {"Secret", "Level"}));
  auto got = Announced();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].signature, "sa{sv}as");
  EXPECT_EQ(got[0].changed, Changed{});
  EXPECT_EQ(got[0].invalidated, Names{});
  // Quiet was given first but Count arrives first, which is name order. The invalidated names keep
  // the order they were given in.
  EXPECT_EQ(got[1].changed,
            (Changed{{"Count", bus::Variant::Int32(2)}, {"Quiet", bus::Variant::Int32(1)}}));
  EXPECT_EQ(got[1].invalidated, (Names{"Secret", "Level"}));
  // Nothing was held for this delay, so the flush only ends it.
  EXPECT_TRUE(flush());
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(PropChangesTest, EmitPropertiesChangedErrorsSendNothing) {
  // The values are a map, so a name can be repeated only across the two arguments, which is the
  // first case below.
  struct Case {
    std::map<std::string, Value> values;
    Names invalidated;
    std::string want;
  };
  const Case cases[] = {
      {{{"Count", int32_t{1}}},
       {"Count"},
       "property appears in both propValMap and invalidateProps"},
      {{{"Nope", int32_t{1}}}, {}, "property not found"},
      {{{"Count", int32_t{1}}}, {"Nope"}, "property not found"},
      {{{"Count", "one"}}, {}, "property signature not equal"},
  };
  // A single bad name refuses the whole call. With Count=1 and "Nope" invalidated, the valid Count
  // is not announced either.
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(service_->EmitPropertiesChanged(object_, c.values, c.invalidated)), c.want);
  }
  TestObject unexported;
  EXPECT_EQ(TextOf(service_->EmitPropertiesChanged(unexported, {})), "v is not exported");
  EXPECT_TRUE(Announced().empty());
}

TEST_F(PropChangesTest, AnnouncementsRaceSafely) {
  // The threads only count failures; the check is made once on the test thread after all of them
  // have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread t sends t * 100 + i, so the ranges 0-49, 100-149 and 200-249 do not overlap.
        if (!service_->EmitPropertyChanged(object_, "Count", int32_t{t * 100 + i})) ++failures;
        // True for i = 0, 10, 20, 30 and 40, so each of the three threads sends five of these
        // between its other announcements.
        if (i % 10 == 0 && !service_->EmitPropertiesChanged(object_, {}, {"Level"})) ++failures;
      }
    });
  }
  // Opens and flushes 20 delays while the others emit. How many changes each one merges depends on
  // timing, so the test does not check the number of signals.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto flush = service_->DelayEmitPropertyChanged(object_);
      if (!flush || !flush()) ++failures;
    }
  });
  threads.emplace_back([&] {
    // This client has its own connection, so its Set requests arrive from the bus and the
    // automatic announcements join the race.
    auto conn = bus_.Connect();
    for (int i = 0; i < 30; ++i) {
      auto reply =
          conn->Call({.destination = serverConn_->UniqueName(),
                      .path = kPath,
                      .interface = kInterfaceProperties,
                      .member = "Set",
                      .args = {bus::Variant::String(kInterface), bus::Variant::String("Level"),
                               bus::Variant::Boxed(bus::Variant::Int32(i))}});
      if (!reply.ok()) ++failures;
    }
  });
  // The threads capture locals and the fixture by reference, so they must end before the test
  // does.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Every announcement made it out whole.
  for (const auto& a : Announced()) EXPECT_EQ(a.signature, "sa{sv}as");
}

using PropChangesDeathTest = PropChangesTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// gets an alias.
TEST_F(PropChangesDeathTest, AnUnknownEmitKindStopsTheProcess) {
  // The threadsafe style starts the test program anew for the child instead of continuing after a
  // plain fork, which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The cast makes a value outside the three declared kinds. Through the service the kind comes
  // from the declaration, so the free function is called directly.
  EXPECT_DEATH((void)emitPropertiesChanged(*serverConn_, kPath, kInterface, "Count", int32_t{1},
                                           static_cast<Emit>(3)),
               "invalid value for Emit");
}

}  // namespace
}  // namespace hardenix::dbusutil::testing
