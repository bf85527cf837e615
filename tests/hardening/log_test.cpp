// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the log: record format, part conversions, whole records under load,
// the log file's cap.
#include "hardening/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <thread>
#include <vector>

#include "tests/hardening/test_util.h"
#include "tests/support/regex.h"

using namespace hardenix;

namespace {

using hardening::testing::LogCapture;

TEST(LogTest, RecordCarriesLocalTimeCallerFileAndLineThenNewline) {
  hxlog::Log log;
  LogCapture capture(log);
  const std::time_t before = std::time(nullptr);
  const int line = __LINE__ + 1;
  HXLOG(log, "hardenix-daemon start");
  const std::time_t after = std::time(nullptr);

  const std::string text = capture.Text();
  const std::string suffix = " log_test.cpp:" + std::to_string(line) + ": hardenix-daemon start\n";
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
  const bus::Result<void> none;
  const bus::Result<void> some = bus::Error::Failed("broken");
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {hxlog::JoinParts("enter timer: ", true), "enter timer:  true"},
      {hxlog::JoinParts("a", false, 42, -7), "a false 42 -7"},
      {hxlog::JoinParts("Emit Signal finish , ret: ", none, " result: ", true),
       "Emit Signal finish , ret:  <nil>  result:  true"},
      {hxlog::JoinParts("ret:", some, bus::Error::Failed("x\n")), "ret: broken x\n"},
      {hxlog::JoinParts("error code:", std::string("0\n")), "error code: 0\n"},
      {hxlog::JoinParts(std::string_view("one")), "one"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogTest, PartEndingInNewlineLeavesEmptyLine) {
  hxlog::Log log;
  LogCapture capture(log);
  HXLOG(log, "error code:", "0\n");
  const std::string text = capture.Text();
  EXPECT_EQ(text.substr(text.find(": ") + 2), "error code: 0\n\n");
  const std::vector<hardening::testing::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "error code: 0\n");
}

TEST(LogTest, ConcurrentRecordsNeverInterleave) {
  hxlog::Log log;
  LogCapture capture(log);
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &log] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) HXLOG(log, body, i);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<hardening::testing::LogRecord> records = capture.Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kRecords));
  static const support::Regex kWhole(R"(([a-d])\1{299} \d+)");
  for (const auto& record : records) {
    EXPECT_TRUE(kWhole.Matches(record.message)) << record.message;
  }
}

}  // namespace

namespace hardenix::logfile {

// The numbers of the records "record N" in `text`, which must consist of whole records.
std::vector<int> RecordNumbers(const std::string& text) {
  static const support::Regex record(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: record (\d+)$)");
  std::vector<int> numbers;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a record without its newline";
    if (end == std::string::npos) break;
    const auto m = record.Search(text.substr(start, end - start));
    EXPECT_TRUE(m) << "not a whole record: " << text.substr(start, end - start);
    if (m) numbers.push_back(std::stoi(m->groups[1]));
    start = end + 1;
  }
  return numbers;
}

// Before a record would take the file past its cap, the file becomes "<path>.1" and the
// record opens a new one: neither file passes the cap, records run on from .1 into the new
// file whole, the newest last, and a record is moved on only when it would not fit.
TEST(LogFileTest, RotatesBeforeARecordWouldPassTheCap) {
  hardening::testing::TempDir dir;
  const std::string path = dir / "daemon.log";
  constexpr uint64_t kCap = 2000;
  hxlog::Log log;
  ASSERT_TRUE(log.OpenFile(path, kCap));
  constexpr int kRecords = 150;  // about three caps
  for (int i = 1; i <= kRecords; ++i) HXLOG(log, "record", i);
  log.CloseFile();

  const std::string current = hardening::testing::ReadFile(path);
  const std::string rotated = hardening::testing::ReadFile(path + ".1");
  EXPECT_LE(current.size(), kCap);
  EXPECT_LE(rotated.size(), kCap);
  std::vector<int> numbers = RecordNumbers(rotated);
  const size_t inRotated = numbers.size();
  for (int n : RecordNumbers(current)) numbers.push_back(n);
  ASSERT_GT(inRotated, 0u);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kRecords);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  const size_t firstRecord = current.find('\n') + 1;
  EXPECT_GT(rotated.size() + firstRecord, kCap) << "rotated while the record still fitted";
}

// A record longer than the cap gets a file of its own; records go to standard error again
// once the file is closed, and a file that cannot be opened is named in the error.
TEST(LogFileTest, LongRecordsCloseAndOpenErrors) {
  hardening::testing::TempDir dir;
  const std::string path = dir / "daemon.log";
  hxlog::Log log;
  ASSERT_TRUE(log.OpenFile(path, 100));
  HXLOG(log, "record", 1);
  HXLOG(log, std::string(300, 'x'));
  HXLOG(log, "record", 2);
  log.CloseFile();
  EXPECT_EQ(RecordNumbers(hardening::testing::ReadFile(path)), std::vector<int>{2});
  EXPECT_TRUE(hardening::testing::ReadFile(path + ".1").ends_with(std::string(300, 'x') + "\n"));
  EXPECT_EQ(log.Output(), STDERR_FILENO);

  const bus::Result<void> opened = log.OpenFile(dir / "missing/daemon.log", 100);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "open " + (dir / "missing/daemon.log") + ": No such file or directory");
}

}  // namespace hardenix::logfile
