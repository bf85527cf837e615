// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the device labels: mount-option text, the cached table, SetLabel's checks and exact
// error texts, refused labels that would not read back, and concurrent use.
#include "hardening/device_labels.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "hardening/paths.h"
#include "tests/hardening/test_util.h"

namespace {

using hardening::LabelTable;
using hardening::testing::ReadFile;
using hardening::testing::TempDir;
using hardening::testing::WriteFile;

const std::string kColon = "\xEF\xBC\x9A";  // the full-width colon U+FF1A

class DeviceLabelsTest : public ::testing::Test {
 protected:
  void Write(const std::string& text) { WriteFile(Path(), text); }
  std::string Path() const { return dir_ / "Labels"; }
  std::optional<std::string> ErrorText(const bus::Result<void>& outcome) {
    return outcome ? std::nullopt : std::optional(outcome.error().text());
  }

  TempDir dir_{hardening::testing::FastBase()};
  hardening::DeviceLabels labels_{dir_ / "Labels"};
};

TEST_F(DeviceLabelsTest, GetLabelGivesMountOptionsWithoutNullValues) {
  struct Case {
    std::string row;
    std::string want;
  } cases[] = {
      {"1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"",
       "rootcontext=\"system_u:object_r:a_t:s0\",defcontext=\"system_u:object_r:b_t:s0\""},
      {"1=null,2=\"B\"", "defcontext=\"B\""},
      {"1=\"null\",2=B", "defcontext=\"B\""},
      {"1=A,2=null", "rootcontext=\"A\""},
      {"1=null,2=\"null\"", ""},
      {"1=A", "rootcontext=\"A\""},
      {"1=a\"b,2=", "rootcontext=a\"b,defcontext=\"\""},
  };
  for (const Case& c : cases) {
    Write("# types\n1:1=x,2=y\n2:" + c.row + "\n");
    bus::Result<std::string> text = labels_.GetLabel(2);
    ASSERT_TRUE(text.ok()) << c.row;
    EXPECT_EQ(*text, c.want) << c.row;
  }
}

TEST_F(DeviceLabelsTest, BusGetLabelAcceptsDeviceTypesOneAndTwoOnly) {
  Write("1:1=A,2=B\n2:1=C,2=D\n3:1=E,2=F\n");
  struct Case {
    int32_t type;
    std::string want;
    bool ok;
  } cases[] = {
      {1, "rootcontext=\"A\",defcontext=\"B\"", true},
      {2, "rootcontext=\"C\",defcontext=\"D\"", true},
      {0, "This device match type does not exist" + kColon + "0", false},
      {3, "This device match type does not exist" + kColon + "3", false},
      {-1, "This device match type does not exist" + kColon + "-1", false},
  };
  for (const Case& c : cases) {
    bus::Result<std::string> got = *labels_.BusGetLabel(c.type, bus::MayWait::kYes);
    ASSERT_EQ(got.ok(), c.ok) << c.type;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want);
  }
}

TEST_F(DeviceLabelsTest, BusGetLabelRepairsBytesThatAreNotUtf8) {
  Write("1:1=\"caf\xE9\",2=\"\xC3\xA9\"\n");
  EXPECT_EQ(labels_.BusGetLabel(1, bus::MayWait::kYes)->value(),
            "rootcontext=\"caf\xEF\xBF\xBD\",defcontext=\"\xC3\xA9\"");
  EXPECT_EQ(labels_.Cached(), (LabelTable{{"\"caf\xE9\"", "\"\xC3\xA9\""}})) << "cache keeps bytes";
}

TEST_F(DeviceLabelsTest, GetLabelFailsForMissingRowsAndEmptiesTheCache) {
  Write("1:1=A,2=B\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  bus::Result<std::string> got = *labels_.BusGetLabel(2, bus::MayWait::kYes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "The label file holds no labels for device type 2");
  EXPECT_EQ(labels_.Cached(), (LabelTable{{"A", "B"}})) << "replaced by the read all the same";

  ::unlink(Path().c_str());
  ASSERT_FALSE(labels_.GetLabel(1).ok());
  EXPECT_TRUE(labels_.Cached().empty());
}

TEST_F(DeviceLabelsTest, SetLabelChecksKindAndCachedRow) {
  const std::string file = "1:1=A,2=B\n2:1=C\n";
  Write(file);
  const std::string notRead = "has been read; call GetLabel first";
  EXPECT_NE(ErrorText(labels_.BusSetLabel(1, 1, "X")).value_or("").find(notRead), std::string::npos)
      << "nothing cached before the first GetLabel";
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  struct Case {
    int32_t kind, device;
    std::string want;
  } cases[] = {
      {3, 1, "No such mount match type exists" + kColon + "3"},
      {0, 1, "No such mount match type exists" + kColon + "0"},
      {1, 0, "No label of kind 1 for device type 0 " + notRead},
      {1, 3, "No label of kind 1 for device type 3 " + notRead},
      {2, 2, "No label of kind 2 for device type 2 " + notRead},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(labels_.BusSetLabel(c.kind, c.device, "X")), c.want);
  }
  EXPECT_EQ(ReadFile(Path()), file);
  EXPECT_EQ(labels_.Cached(), (LabelTable{{"A", "B"}, {"C"}}));
}

TEST_F(DeviceLabelsTest, SetLabelWritesTheWholeCachedTableQuoted) {
  Write("# labels\n1:1=\"A\",2=B\n2:1=null,2=D\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  EXPECT_TRUE(labels_.BusSetLabel(2, 1, "system_u:object_r:x_t:s0").has_value());
  EXPECT_EQ(ReadFile(Path()),
            "# labels\n1:1=\"A\",2=\"system_u:object_r:x_t:s0\"\n2:1=\"null\",2=\"D\"\n");
  EXPECT_EQ(labels_.GetLabel(1).value(),
            "rootcontext=\"A\",defcontext=\"system_u:object_r:x_t:s0\"");

  EXPECT_TRUE(labels_.BusSetLabel(1, 1, "null").has_value()) << "null clears the value";
  EXPECT_EQ(labels_.GetLabel(1).value(), "defcontext=\"system_u:object_r:x_t:s0\"");
}

TEST_F(DeviceLabelsTest, SetLabelWorksOnTheCacheOfTheLastRead) {
  Write("1:1=A,2=B\n2:1=C,2=D\n");
  ASSERT_TRUE(labels_.GetLabel(2).ok());
  Write("1:1=changed,2=B\n2:1=C,2=D\n");
  EXPECT_TRUE(labels_.BusSetLabel(1, 2, "E").has_value());
  EXPECT_EQ(ReadFile(Path()), "1:1=\"A\",2=\"B\"\n2:1=\"E\",2=\"D\"\n");
}

TEST_F(DeviceLabelsTest, ModifyFailureIsReturnedAndTheCacheKeepsTheChange) {
  Write("1:1=A,2=B\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  ::unlink(Path().c_str());
  EXPECT_EQ(ErrorText(labels_.BusSetLabel(1, 1, "X")),
            "stat " + Path() + ": No such file or directory");
  EXPECT_EQ(labels_.Cached(), (LabelTable{{"X", "B"}}));
}

TEST_F(DeviceLabelsTest, LabelsThatWouldNotReadBackAreRefusedWithNothingChanged) {
  const std::string file = "1:1=A,2=B\n2:1=C,2=D\n";
  struct Case {
    int32_t kind;
    std::string label;
    std::string want;
  } cases[] = {
      {1, "a\n3:1=injected", "The label must not contain a line break"},
      {2, "a\nb", "The label must not contain a line break"},
      {2, "trailing\r", "The label must not contain a line break"},
      {1, "a,2=moved", "A rootcontext label must not contain \",\""},
      {2, std::string(hardening::kMaxLabelSize + 1, 'x'),
       "The label must not be longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    Write(file);
    ASSERT_TRUE(labels_.GetLabel(1).ok());
    EXPECT_EQ(ErrorText(labels_.BusSetLabel(c.kind, 1, c.label)), c.want);
    EXPECT_EQ(ReadFile(Path()), file);
    EXPECT_EQ(labels_.Cached(), (LabelTable{{"A", "B"}, {"C", "D"}}));
  }
}

TEST_F(DeviceLabelsTest, ALabelOfTheLongestSizeIsStored) {
  Write("1:1=A,2=B\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  const std::string longest(hardening::kMaxLabelSize, 'x');
  EXPECT_EQ(ErrorText(labels_.BusSetLabel(2, 1, longest)), std::nullopt);
  EXPECT_EQ(ReadFile(Path()), "1:1=\"A\",2=\"" + longest + "\"\n");
}

// A row key naming another device type than its line's position would have the rewrite put
// another row's values there (or a value nowhere): SetLabel refuses, file and cache unchanged.
// Keys naming no device type are left alone, as RewriteLabelFile leaves them.
TEST_F(DeviceLabelsTest, RowKeysThatWouldMisplaceValuesAreRefusedWithNothingChanged) {
  struct Case {
    std::string file;
    std::optional<std::string> want;  // the error, or nothing when SetLabel(1, 1, X) succeeds
    std::string written;              // the file after a success
  } cases[] = {
      {"2:1=A,2=B\n1:1=C,2=D\n",
       "The label file cannot be rewritten: its row line 1 is keyed as device type 2", ""},
      {"2:1=A,2=B\n3:1=C,2=D\n",
       "The label file cannot be rewritten: its row line 1 is keyed as device type 2", ""},
      {"# c\n1:1=A,2=B\n\n9:1=C,2=D\n",
       "The label file cannot be rewritten: its row line 2 is keyed as device type 9", ""},
      {"1:1=A,2=B\n02:1=C,2=D\n", std::nullopt, "1:1=\"X\",2=\"B\"\n02:1=C,2=D\n"},
      {"1:1=A,2=B\n 2:1=C,2=D\nx:1=E\n", std::nullopt, "1:1=\"X\",2=\"B\"\n 2:1=C,2=D\nx:1=E\n"},
      {"# c\n1:1=A,2=B\n2:1=C,2=D", std::nullopt, "# c\n1:1=\"X\",2=\"B\"\n2:1=\"C\",2=\"D\""},
  };
  for (const Case& c : cases) {
    Write(c.file);
    ASSERT_TRUE(labels_.GetLabel(1).ok()) << c.file;
    const LabelTable read = labels_.Cached();
    EXPECT_EQ(ErrorText(labels_.BusSetLabel(1, 1, "X")), c.want) << c.file;
    if (c.want) {
      EXPECT_EQ(ReadFile(Path()), c.file);
      EXPECT_EQ(labels_.Cached(), read) << c.file;
      EXPECT_EQ(ErrorText(hardening::RewriteLabelFile(Path(), read)), c.want)
          << "RewriteLabelFile refuses it as well";
    } else {
      EXPECT_EQ(ReadFile(Path()), c.written);
    }
  }
}

// Every accepted label reads back as given (quoted); every refused one without "\r" would in
// fact have changed what the file says had it been written.
TEST_F(DeviceLabelsTest, ValidationMatchesTheRoundTripForGeneratedLabels) {
  static const std::string kAlphabet = "ab:=,\"\n\r #";
  std::mt19937 rng(42);
  for (int round = 0; round < 400; ++round) {
    std::string label;
    for (size_t n = rng() % 6; n > 0; --n) label += kAlphabet[rng() % kAlphabet.size()];
    const int32_t kind = 1 + static_cast<int32_t>(rng() % 2);
    LabelTable table = {{"A", "B"}, {"C", "D"}};
    table[0][kind - 1] = label;
    Write("1:1=A,2=B\n2:1=C,2=D\n");
    ASSERT_TRUE(hardening::RewriteLabelFile(Path(), table).has_value());
    bus::Result<LabelTable> read = *hardening::ReadLabelTable(Path(), bus::MayWait::kYes);
    ASSERT_TRUE(read.ok());
    const bool roundTrips = *read == hardening::testing::QuoteAll(table);
    const bool accepted = hardening::ValidateLabel(kind, label).has_value();
    if (accepted) {
      EXPECT_TRUE(roundTrips) << kind << " [" << label << "]";
    } else if (label.find('\r') == std::string::npos) {
      EXPECT_FALSE(roundTrips) << kind << " [" << label << "]";
    }
  }
}

// Whether thread `tid` of this process is blocked in the system call `number`.
bool blockedIn(pid_t tid, long number) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return in >> current && current == number;
}

// Writes `text` into `pipe` for the reader that waits on it; fails at once when none does.
void feedPipe(const std::string& pipe, const std::string& text) {
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "no reader waits on " << pipe;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// A reader that must not wait gets nothing while a SetLabel holds the table: here the SetLabel
// waits in open() for a writer of a label file that is now a pipe.
TEST_F(DeviceLabelsTest, BusGetLabelWithoutWaitingLeavesASetLabelInProgress) {
  const std::string rows = "1:1=A,2=B\n2:1=C,2=D\n";
  Write(rows);
  ASSERT_EQ(labels_.BusGetLabel(1, bus::MayWait::kNo).value().value(),
            "rootcontext=\"A\",defcontext=\"B\"");
  // The pipe has a second name, so that it can still be opened once a plain file has taken the
  // label file's name back.
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::rename(pipe.c_str(), Path().c_str()), 0);
  ASSERT_EQ(::link(Path().c_str(), pipe.c_str()), 0);
  std::atomic<pid_t> setLabelTid = 0;
  std::thread setLabel([&] {
    setLabelTid = ::gettid();
    EXPECT_TRUE(labels_.BusSetLabel(1, 2, "E"));
  });
  // Margin: up to 10 s for the SetLabel to reach the open().
  for (int i = 0; i < 1000 && !(setLabelTid && blockedIn(setLabelTid, SYS_openat)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool reachedOpen = blockedIn(setLabelTid, SYS_openat);
  EXPECT_TRUE(reachedOpen);
  if (reachedOpen) {
    EXPECT_FALSE(labels_.BusGetLabel(1, bus::MayWait::kNo).has_value());
  }
  // A plain file under the label file's name for the rewrite, then the rows through the pipe.
  WriteFile(dir_ / "plain", rows);
  ASSERT_EQ(::rename((dir_ / "plain").c_str(), Path().c_str()), 0);
  feedPipe(pipe, rows);
  setLabel.join();
  std::optional<bus::Result<std::string>> after = labels_.BusGetLabel(2, bus::MayWait::kNo);
  ASSERT_TRUE(after.has_value());
  ASSERT_TRUE(after->ok());
  EXPECT_EQ(after->value(), "rootcontext=\"E\",defcontext=\"D\"");
}

// A label file that is not a plain file is left to a reader that may wait: the one that must
// not wait neither opens it for long nor touches the cache; the one that may wait reads it.
TEST_F(DeviceLabelsTest, BusGetLabelWithoutWaitingLeavesAFileThatIsNotPlainToAWaitingReader) {
  const std::string rows = "1:1=A,2=B\n2:1=C,2=D\n";
  Write("1:1=X,2=Y\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_EQ(::mkfifo(Path().c_str(), 0600), 0);
  EXPECT_FALSE(labels_.BusGetLabel(1, bus::MayWait::kNo).has_value())
      << "no writer: a blocking read would hang";
  EXPECT_EQ(labels_.Cached(), (LabelTable{{"X", "Y"}}));
  std::optional<bus::Result<std::string>> waited;
  std::atomic<pid_t> readerTid = 0;
  std::thread reader([&] {
    readerTid = ::gettid();
    waited = *labels_.BusGetLabel(2, bus::MayWait::kYes);
  });
  // Margin: up to 10 s for the reader to reach the open() of the pipe.
  for (int i = 0; i < 1000 && !(readerTid && blockedIn(readerTid, SYS_openat)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  feedPipe(Path(), rows);
  reader.join();
  ASSERT_TRUE(waited.has_value() && waited->ok());
  EXPECT_EQ(waited->value(), "rootcontext=\"C\",defcontext=\"D\"");
}

TEST_F(DeviceLabelsTest, ConcurrentReadsAndWritesKeepTheFileWhole) {
  Write("1:1=A,2=B\n2:1=C,2=D\n");
  ASSERT_TRUE(labels_.GetLabel(1).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          EXPECT_TRUE(labels_.GetLabel(1 + i % 2).ok());
        } else {
          EXPECT_TRUE(labels_.BusSetLabel(1 + i % 2, 1 + t / 2, "v" + std::to_string(i)));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(ReadFile(Path()), "1:1=\"v98\",2=\"v99\"\n2:1=\"v98\",2=\"v99\"\n");
}

}  // namespace
