// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the state file: reading and validating the word, atomic replacement, the open-failure
// text, a full disk, and readers racing a writer.
#include "hardening/state_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "hardening/paths.h"
#include "tests/hardening/test_util.h"

namespace {

using hardening::testing::FileMode;
using hardening::testing::ReadFile;
using hardening::testing::TempDir;
using hardening::testing::WriteFile;

// Reads and writes a state file in a fresh temporary folder and checks the result, the bytes on
// disk, the mode and the names left in the folder. The file does not exist until a test creates
// it, with WriteFile() for arbitrary content or WriteState() for the function under test. Get()
// reads it back through the validating reader, ReadFile() without any validation.
class StateFileTest : public ::testing::Test {
 protected:
  std::string StatePath() const { return dir_ / "Enable"; }
  // Dereferences the result unchecked, relying on a value being there when the read may wait.
  hardening::HardeningState Get() const {
    return *hardening::ReadHardeningState(StatePath(), bus::MayWait::kYes);
  }
  bus::Result<void> WriteState(const std::string& state) const {
    return hardening::WriteHardeningState(StatePath(), state);
  }

  TempDir dir_;
};

TEST_F(StateFileTest, ReadHardeningStateAcceptsExactlyTheFourWords) {
  // The match is exact in case, length and bytes: even the newline an editor adds makes the word
  // invalid. The last row needs its explicit length 5, as a string built from the literal alone
  // would stop at the NUL and be a valid "open".
  struct Case {
    std::string content;
    bool valid;
  } cases[] = {
      {"open", true},
      {"close", true},
      {"opening", true},
      {"closing", true},
      {"open\n", false},
      {"Open", false},
      {"", false},
      {" close", false},
      {"closed", false},
      {"open\r", false},
      {"CLOSE", false},
      {"opening\n", false},
      {std::string("open\0", 5), false},
  };
  for (const Case& c : cases) {
    WriteFile(StatePath(), c.content);
    const hardening::HardeningState status = Get();
    if (c.valid) {
      EXPECT_TRUE(status.outcome) << c.content;
      EXPECT_EQ(status.state, c.content);
    } else {
      ASSERT_FALSE(status.outcome) << c.content;
      EXPECT_EQ(status.outcome.error().text(), "Invalid error status\n");
      // An unusable file counts as "close", so callers get a valid word next to the error.
      EXPECT_EQ(status.state, "close");
    }
  }
}

TEST_F(StateFileTest, MissingFileGivesTheReadErrorAndClose) {
  const hardening::HardeningState status = Get();
  ASSERT_FALSE(status.outcome);
  EXPECT_EQ(status.outcome.error().text(), "open " + StatePath() + ": No such file or directory");
  EXPECT_EQ(status.state, "close");
  EXPECT_EQ(ReadFile(StatePath()), "<missing>") << "reading never creates the file";
}

TEST_F(StateFileTest, ModifyWritesTheWholeWordOnly) {
  // The old word is longer on purpose. Writing "open" over "closing" without cutting the rest
  // would leave "opening", which is itself a valid word.
  WriteFile(StatePath(), "closing");
  EXPECT_TRUE(WriteState("open").has_value());
  EXPECT_EQ(ReadFile(StatePath()), "open");
  EXPECT_EQ(Get().state, "open");
  EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"Enable"}) << "no temporary file left";
}

TEST_F(StateFileTest, ModifyCreatesMissingFileWithMode0700UnderTheUmask) {
  struct Case {
    // The mode is 0700 without the bits of the umask. 022 and 077 touch only group and others,
    // while 0200 takes the owner's write bit and leaves 0500.
    mode_t umask;
    int mode;
  } cases[] = {{0, 0700}, {022, 0700}, {077, 0700}, {0200, 0500}};
  // The file is removed for each case, because an existing one would keep its mode.
  for (const Case& c : cases) {
    ::unlink(StatePath().c_str());
    // The umask belongs to the whole process, so it is put back before any check.
    const mode_t old = ::umask(c.umask);
    const bus::Result<void> modified = WriteState("close");
    ::umask(old);
    EXPECT_TRUE(modified.has_value());
    EXPECT_EQ(FileMode(StatePath()), c.mode) << "umask " << c.umask;
  }
}

TEST_F(StateFileTest, ModifyKeepsTheModeOfAnExistingFile) {
  // 0640 differs from the 0700 of a new file, so a replacement that forgot the old mode would
  // show.
  WriteFile(StatePath(), "close", 0640);
  EXPECT_TRUE(WriteState("opening").has_value());
  EXPECT_EQ(FileMode(StatePath()), 0640);
  EXPECT_EQ(ReadFile(StatePath()), "opening");
}

TEST_F(StateFileTest, ModifyThatCannotCreateTheFileHasItsOwnText) {
  const bus::Result<void> modified =
      hardening::WriteHardeningState(dir_ / "missing-folder/Enable", "open");
  ASSERT_FALSE(modified.has_value());
  EXPECT_EQ(modified.error().text(), "Failed to modify the third-level reinforcement state\n");
}

// On a full file system the old word stays and no temporary file is left. Needs root for a
// small private tmpfs; the check runs in a child with its own mount namespace.
TEST_F(StateFileTest, FullDiskKeepsTheOldWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit with a code of its own, so it runs neither the rest of the
  // tests nor the destructors that would remove the parent's folder.
  if (child == 0) {
    // Making the mounts private keeps the tmpfs from spreading to the parent's namespace; it goes
    // away with the child.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=8k")) {
      ::_exit(10);
    }
    WriteFile(StatePath(), "close");
    // 64 KiB cannot fit into 8 KiB. The word is written first, while there is room.
    std::ofstream(dir_ / "filler") << std::string(64 * 1024, 'x');  // fills the disk
    const bus::Result<void> modified = WriteState("opening");
    const bool kept = ReadFile(StatePath()) == "close";
    const bool clean = dir_.Entries() == std::vector<std::string>{"Enable", "filler"};
    ::_exit(modified ? 11 : !kept ? 12 : !clean ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 no error, 12 word lost, 13 temp file left";
}

// A reader racing a writer sees one whole word every time.
TEST_F(StateFileTest, ReadersNeverSeeAPartialWordWhileTheStateFlips) {
  constexpr int kFlips = 5000;
  const TempDir fast(hardening::testing::FastBase());
  const std::string state = fast / "Enable";
  WriteFile(state, "close");
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      // A torn or empty read is no valid word and so counts as bad.
      if (!hardening::ReadHardeningState(state, bus::MayWait::kYes)->outcome) bad.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  while (reads.load() == 0) std::this_thread::yield();  // the race starts with the reader running
  const char* const words[] = {"opening", "open", "closing", "close"};
  int writeErrors = 0;
  // Goes round the four words. 5000 is a multiple of 4, so the last write, i = 4999, is words[3],
  // the "close" expected at the end.
  for (int i = 0; i < kFlips; ++i)
    writeErrors += hardening::WriteHardeningState(state, words[i % 4]) ? 0 : 1;
  done.store(true);
  reader.join();
  EXPECT_EQ(writeErrors, 0);
  EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(ReadFile(fast / "Enable"), "close");
}

}  // namespace
