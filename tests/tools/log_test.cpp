// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the process-wide log: record format, part conversions, whole records under load.
#include "pkg/tools/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "tests/support/regex.h"
#include "tests/tools/test_util.h"

namespace {

using tools::testing::LogCapture;

TEST(LogTest, RecordCarriesLocalTimeCallerFileAndLineThenNewline) {
  LogCapture capture;
  // The clock is read on both sides of the call, so a second that ticks over in between still
  // leaves the record's stamp among those tried below.
  const std::time_t before = std::time(nullptr);
  // The macro records the line it stands on, so the HXLOG statement must stay directly below this
  // one.
  const int line = __LINE__ + 1;
  HXLOG("hardenix-daemon start");
  const std::time_t after = std::time(nullptr);

  const std::string text = capture.Text();
  const std::string suffix = " log_test.cpp:" + std::to_string(line) + ": hardenix-daemon start\n";
  // The stamp takes 19 characters: 10 for the date, a space and 8 for the time.
  ASSERT_EQ(text.size(), 19 + suffix.size()) << text;
  EXPECT_EQ(text.substr(19), suffix);
  // The stamp is the local time of the call, to the second.
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    matched = matched || text.substr(0, 19) == stamp;
  }
  EXPECT_TRUE(matched) << text;
}

TEST(LogTest, PartsAreConvertedAndJoinedWithSingleSpaces) {
  const bus::MaybeErr none;
  const bus::MaybeErr some = bus::Err::Msg("broken");
  // Parts keep their own spaces: "enter timer: " plus the joining space gives two before "true".
  // An empty MaybeErr prints as <nil>.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {hxlog::JoinParts("enter timer: ", true), "enter timer:  true"},
      {hxlog::JoinParts("a", false, 42, -7), "a false 42 -7"},
      {hxlog::JoinParts("Emit Signal finish , ret: ", none, " result: ", true),
       "Emit Signal finish , ret:  <nil>  result:  true"},
      {hxlog::JoinParts("ret:", some, bus::Err::Msg("x\n")), "ret: broken x\n"},
      {hxlog::JoinParts("error code:", std::string("0\n")), "error code: 0\n"},
      {hxlog::JoinParts(std::string_view("one")), "one"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogTest, PartEndingInNewlineLeavesEmptyLine) {
  LogCapture capture;
  HXLOG("error code:", "0\n");
  const std::string text = capture.Text();
  // The first colon followed by a space ends the file and line, since the colons in the time have
  // digits after them.
  EXPECT_EQ(text.substr(text.find(": ") + 2), "error code: 0\n\n");
  const std::vector<tools::testing::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  // Only the newline that the log itself added is taken off; the one that came with the part
  // stays.
  EXPECT_EQ(records[0].message, "error code: 0\n");
}

TEST(LogTest, ConcurrentRecordsNeverInterleave) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // A letter for each thread makes foreign bytes in a record visible.
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) HXLOG(body, i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<tools::testing::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  // The back reference asks for 299 more of the first letter, 300 in all, so a body cut short or
  // mixed with another thread's letters does not match.
  static const support::Regex kWhole(R"(([a-d])\1{299} \d+)");
  for (const auto& record : records) {
    EXPECT_TRUE(kWhole.Matches(record.message)) << record.message;
  }
}

}  // namespace
