// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of whole-file reads and atomic replacement: content, modes, owner, failures.
#include "os/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/hardening/test_util.h"

using namespace hardenix;

namespace {

using hardening::testing::FileMode;
using hardening::testing::ReadFile;
using hardening::testing::TempDir;
using hardening::testing::WriteFile;

TEST(ReadWholeFileTest, ReadsBytesOrNamesTheFailure) {
  TempDir dir;
  const std::string big(300000, '\0');
  WriteFile(dir / "big", big + "end");
  bus::Result<std::string> read = *os::ReadWholeFile(dir / "big", bus::MayWait::kYes);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, big + "end");

  bus::Result<std::string> missing = *os::ReadWholeFile(dir / "none", bus::MayWait::kYes);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none") + ": No such file or directory");
}

// Plain files are read whole, whatever their size against the read buffer (64 KiB); anything
// else is left to a reader that may wait, and a FIFO without a writer does not hold the call.
TEST(ReadWholeFileTest, WithoutWaitingReadsPlainFilesOnly) {
  TempDir dir;
  const std::string big(65536 * 2, 'x');
  struct Case {
    const char* name;
    std::string content;  // written as a plain file unless `kind` says otherwise
    char kind;            // 'f' plain file, 'p' FIFO, 'd' folder, '-' missing
    std::string want;     // the content read, "(not plain)", or the error text
  };
  const std::string none = dir / "none";
  const Case cases[] = {
      {"word", "close", 'f', "close"},
      {"empty", "", 'f', ""},
      {"buffer", big.substr(0, 65536), 'f', big.substr(0, 65536)},
      {"big", big + "end", 'f', big + "end"},
      {"fifo", "", 'p', "(not plain)"},
      {"folder", "", 'd', "(not plain)"},
      {"none", "", '-', "open " + none + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.kind == 'f') WriteFile(path, c.content);
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (c.kind == 'd') {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    std::optional<bus::Result<std::string>> read = os::ReadWholeFile(path, bus::MayWait::kNo);
    const std::string got = !read        ? "(not plain)"
                            : read->ok() ? read->value()
                                         : read->error().text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(WriteFileAtomicTest, NewFileGetsTheGivenModeUnderTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(022);
  EXPECT_FALSE(os::WriteFileAtomic(dir / "f", "abc", 0777).has_value());
  ::umask(old);
  EXPECT_EQ(ReadFile(dir / "f"), "abc");
  EXPECT_EQ(FileMode(dir / "f"), 0755);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
}

// Run as root, the cases with another owner show that the owner is carried over too.
TEST(WriteFileAtomicTest, ExistingFileKeepsItsExactModeAndOwner) {
  TempDir dir;
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const bool root = me == 0;
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {0600, me, myGroup},
      {0644, me, myGroup},
      {0700, me, myGroup},
      {0444, me, myGroup},
      {0640, root ? 65534u : me, root ? 65534u : myGroup},
      {04755, root ? 65534u : me, myGroup},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "f", "a much longer old content", 0600);
    ASSERT_EQ(::chown((dir / "f").c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod((dir / "f").c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &before), 0);
    EXPECT_FALSE(os::WriteFileAtomic(dir / "f", "new", 0700).has_value());
    struct stat after {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &after), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "new");
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, c.uid);
    EXPECT_EQ(after.st_gid, c.gid);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not edited in place";
  }
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    os::WriteFailure::Stage stage;
  } cases[] = {
      {"missing folder", dir / "no/such/file", os::WriteFailure::Stage::kOpen},
      {"target is a folder", dir / "sub", os::WriteFailure::Stage::kWrite},
  };
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "sub/keep", "kept");
  for (const Case& c : cases) {
    const std::optional<os::WriteFailure> failure = os::WriteFileAtomic(c.path, "x", 0644);
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->stage, c.stage) << c.name;
    EXPECT_FALSE(failure->error.text().empty()) << c.name;
  }
  EXPECT_EQ(ReadFile(dir / "sub/keep"), "kept");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sub"});
}

// A folder the writer may not write into: the failure comes before any content is written.
// Runs in a child that drops to uid 65534 when the test runs as root.
TEST(WriteFileAtomicTest, UnwritableFolderFailsBeforeWriting) {
  TempDir dir;
  WriteFile(dir / "f", "old");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    const std::optional<os::WriteFailure> failure = os::WriteFileAtomic(dir / "f", "x", 0644);
    if (!failure) ::_exit(11);
    ::_exit(failure->stage == os::WriteFailure::Stage::kOpen ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(dir.Path().c_str(), 0755);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 no failure, 12 failed after writing";
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
}

// Leftovers of killed writers go; a temporary file whose writer still holds its lock, other
// files and folders named like one stay.
TEST(RemoveStaleTempsTest, RemovesOnlyTheUnlockedTemporaryFilesOfThatFile) {
  TempDir dir;
  WriteFile(dir / "f", "content");
  WriteFile(dir / ".f.tmp-1-0", "killed");
  WriteFile(dir / ".f.tmp-2-7", "killed too");
  WriteFile(dir / ".f.tmp-3-1", "live writer");
  WriteFile(dir / ".g.tmp-1-0", "another file's");
  ASSERT_EQ(::mkdir((dir / ".f.tmp-folder").c_str(), 0755), 0);
  const int live = ::open((dir / ".f.tmp-3-1").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  EXPECT_EQ(os::RemoveStaleTemps(dir / "f"), 2);
  ::close(live);
  EXPECT_EQ(dir.Entries(),
            (std::vector<std::string>{".f.tmp-3-1", ".f.tmp-folder", ".g.tmp-1-0", "f"}));
  EXPECT_EQ(os::RemoveStaleTemps(dir / "missing-folder/f"), 0);
}

}  // namespace
