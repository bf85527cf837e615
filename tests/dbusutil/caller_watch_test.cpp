// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of CallerWatch: a caller's departure told once, at once for one that has left already,
// never after the watch is dropped, and other connections' departures ignored.
#include "hardenix/dbusutil/caller_watch.h"

#include <atomic>

#include "tests/dbusutil/test_bus.h"
#include "tests/support/temp_dir.h"

namespace hardenix::dbusutil::testing {
namespace {

using std::chrono::seconds;

class CallerWatchTest : public BusTest {
 protected:
  // A watch of `caller` that counts how often it was told that the caller left.
  bus::Result<std::unique_ptr<CallerWatch>> Watch(const std::string& caller) {
    return CallerWatch::Start(*service_, caller, [this] { ++gone_; });
  }
  std::atomic<int> gone_{0};
};

TEST_F(CallerWatchTest, TellsOnceWhenTheCallerLeavesAndNotForOthers) {
  auto other = Open();
  auto watch = Watch(client_->UniqueName());
  ASSERT_TRUE(watch.ok()) << watch.error().text();
  other.reset();  // another connection leaves
  const std::string caller = client_->UniqueName();
  client_.reset();
  ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(caller); }));
  EXPECT_TRUE(support::PollUntil(seconds(10), [&] { return gone_.load() > 0; }));
  (void)service_->NameHasOwner(caller);  // the driver's signals before this answer are in
  EXPECT_EQ(gone_.load(), 1);
}

TEST_F(CallerWatchTest, ACallerGoneAlreadyIsToldBeforeStartReturns) {
  auto leaving = Open();
  const std::string caller = leaving->UniqueName();
  leaving.reset();
  ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(caller); }));
  auto watch = Watch(caller);
  ASSERT_TRUE(watch.ok()) << watch.error().text();
  EXPECT_EQ(gone_.load(), 1);
}

TEST_F(CallerWatchTest, ADroppedWatchTellsNothing) {
  auto leaving = Open();
  const std::string caller = leaving->UniqueName();
  auto watch = Watch(caller);
  ASSERT_TRUE(watch.ok()) << watch.error().text();
  watch.value().reset();
  leaving.reset();
  ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(caller); }));
  (void)service_->NameHasOwner(caller);  // the driver's signals before this answer are in
  EXPECT_EQ(gone_.load(), 0);
}

TEST_F(CallerWatchTest, OnlyUniqueNamesAreWatched) {
  for (const std::string name : {"", "com.example.Name", ":1.2'x", "x"}) {
    SCOPED_TRACE(name);
    auto watch = Watch(name);
    ASSERT_FALSE(watch.ok());
    EXPECT_EQ(watch.error().text(), "not a unique bus name: '" + name + "'");
  }
  EXPECT_EQ(gone_.load(), 0);
}

}  // namespace
}  // namespace hardenix::dbusutil::testing
