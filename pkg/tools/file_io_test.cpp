// Tests of whole-file reads and atomic replacement: content, modes, owner, failures.
#include "pkg/tools/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/tools/test_util.h"

namespace {

using tools::testing::FileMode;
using tools::testing::ReadFile;
using tools::testing::TempDir;
using tools::testing::WriteFile;

TEST(ReadWholeFileTest, ReadsBytesOrNamesTheFailure) {
  TempDir dir;
  // Larger than the 65536-byte read buffer, so 300003 bytes need at least five reads, and made of
  // NUL bytes, so any C-string handling would cut the content short.
  const std::string big(300000, '\0');
  WriteFile(dir / "big", big + "end");
  bus::Result<std::string> read = tools::ReadWholeFile(dir / "big");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, big + "end");

  bus::Result<std::string> missing = tools::ReadWholeFile(dir / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none") + ": No such file or directory");
}

TEST(WriteFileAtomicTest, NewFileGetsTheGivenModeUnderTheUmask) {
  TempDir dir;
  // With umask 022 a requested 0777 becomes 0755. The umask belongs to the whole process, so it is
  // restored before the remaining checks.
  const mode_t old = ::umask(022);
  EXPECT_FALSE(tools::WriteFileAtomic(dir / "f", "abc", 0777).has_value());
  ::umask(old);
  EXPECT_EQ(ReadFile(dir / "f"), "abc");
  EXPECT_EQ(FileMode(dir / "f"), 0755);
  // The temporary name must be gone after the rename.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicTest, ExistingFileKeepsItsExactModeAndOwner) {
  TempDir dir;
  // 0666 would lose bits to a usual umask if the mode were only passed to open, and 0444 shows
  // that a read-only file can be replaced, as rename needs write access to the folder, not the
  // file. The 0700 passed below must have no effect.
  for (mode_t mode : {0600, 0644, 0700, 0666, 0444}) {
    WriteFile(dir / "f", "a much longer old content", mode);
    struct stat before {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &before), 0);
    EXPECT_FALSE(tools::WriteFileAtomic(dir / "f", "new", 0700).has_value());
    struct stat after {};
    ASSERT_EQ(::stat((dir / "f").c_str(), &after), 0);
    EXPECT_EQ(ReadFile(dir / "f"), "new");
    EXPECT_EQ(after.st_mode & 07777, mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The old file still exists while the temporary one is created, so the two cannot share an
    // inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not edited in place";
  }
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string path;
    tools::WriteFailure::Stage stage;
  } cases[] = {
      {"missing folder", dir / "no/such/file", tools::WriteFailure::Stage::kOpen},
      {"target is a folder", dir / "sub", tools::WriteFailure::Stage::kWrite},
  };
  // With a folder as target, the temporary file is created and filled beside it, and only the
  // rename fails, hence kWrite for that case.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "sub/keep", "kept");
  for (const Case& c : cases) {
    const std::optional<tools::WriteFailure> failure = tools::WriteFileAtomic(c.path, "x", 0644);
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->stage, c.stage) << c.name;
    EXPECT_FALSE(failure->error.Text().empty()) << c.name;
  }
  EXPECT_EQ(ReadFile(dir / "sub/keep"), "kept");
  // Proves that the temporary file was unlinked after the failed rename.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"sub"});
}

TEST(WriteFileAtomicTest, UnwritableFolderFailsBeforeWriting) {
  // Root bypasses the permission bits, so the 0555 folder below would not stop the write.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write into any folder";
  TempDir dir;
  WriteFile(dir / "f", "old");
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
  // The mode is put back before any assertion can leave the test, so that the folder can be
  // cleaned up.
  const std::optional<tools::WriteFailure> failure = tools::WriteFileAtomic(dir / "f", "x", 0644);
  ::chmod(dir.Path().c_str(), 0755);
  ASSERT_TRUE(failure.has_value());
  // Creating the temporary file is what fails, so the old content is never touched.
  EXPECT_EQ(failure->stage, tools::WriteFailure::Stage::kOpen);
  EXPECT_EQ(ReadFile(dir / "f"), "old");
}

}  // namespace
