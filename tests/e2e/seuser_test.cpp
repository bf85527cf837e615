// SPDX-License-Identifier: LGPL-2.1-or-later
// GetSEUserByName over the bus gives what libselinux itself answers in the daemon's mount
// namespace, with the machine's SELinux configuration and with a seusers mapping of our own.
#include <selinux/selinux.h>

#include <cstdlib>
#include <sstream>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;

// The library's answers in this test process, which sees the machine's own /etc.
std::vector<std::string> AskLibraryHere(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    char* seuser = nullptr;
    char* level = nullptr;
    if (getseuserbyname(name.c_str(), &seuser, &level) != 0) {
      lines.push_back("failed");
      continue;
    }
    lines.push_back(std::string(seuser ? seuser : "") + "\t" + (level ? level : ""));
    std::free(seuser);
    std::free(level);
  }
  return lines;
}

class SEUserTest : public DaemonTest {
 protected:
  // The library's answers for `names`, asked beside the daemon.
  std::vector<std::string> LibraryAnswers(const std::vector<std::string>& names) {
    std::vector<std::string> argv = {HARDENIX_SEUSER_PROBE};
    argv.insert(argv.end(), names.begin(), names.end());
    auto probe = box_.RunBeside(*daemon_, argv);
    EXPECT_EQ(probe->WaitExit(seconds(10)), 0) << probe->Stderr();
    std::vector<std::string> lines;
    std::istringstream in(probe->Stdout());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The daemon's answers in the probe's form.
  std::vector<std::string> DaemonAnswers(const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (const std::string& name : names) {
      Answer a = Call("GetSEUserByName", {bus::ToVariant(name)});
      if (!a.ok()) {
        EXPECT_EQ(a.errorName, kUnnamed);
        EXPECT_EQ(a.errorText, "Failed to getseuserbyname");
        lines.push_back("failed");
        continue;
      }
      EXPECT_EQ(a.out.size(), 2u);
      lines.push_back(a.Str(0) + "\t" + a.Str(1));
    }
    return lines;
  }
  const std::vector<std::string> names_ = {"root", "nobody", "alice", "no-such-user", ""};
};

TEST_F(SEUserTest, AnswersAsTheLibraryDoesOnThisMachine) {
  StartDaemon();
  const std::vector<std::string> daemon = DaemonAnswers(names_);
  EXPECT_EQ(daemon, AskLibraryHere(names_));
  EXPECT_EQ(daemon, LibraryAnswers(names_));
}

TEST_F(SEUserTest, FollowsASeusersMapping) {
  box_.PutFile("/etc/selinux/config", "SELINUX=permissive\nSELINUXTYPE=hxtest\n");
  box_.PutFile("/etc/selinux/hxtest/seusers",
               "root:root:s0-s0:c0.c1023\nalice:staff_u:s0\n__default__:user_u:s0\n");
  StartDaemon();
  const std::vector<std::string> daemon = DaemonAnswers(names_);
  EXPECT_EQ(daemon, LibraryAnswers(names_));
  ASSERT_EQ(daemon.size(), names_.size());
  EXPECT_EQ(daemon[2].substr(0, daemon[2].find('\t')), "staff_u");
  EXPECT_EQ(daemon[3].substr(0, daemon[3].find('\t')), "user_u");
}

// Start-up does without libselinux: the first lookup loads it, and answers as the library does.
TEST_F(SEUserTest, TheLibraryIsLoadedByTheFirstLookupNotAtStartUp) {
  StartDaemon();
  const std::string maps = "/proc/" + std::to_string(daemon_->Pid()) + "/maps";
  EXPECT_EQ(support::ReadFile(maps).find("/libselinux.so"), std::string::npos);
  EXPECT_EQ(DaemonAnswers({"root"}), LibraryAnswers({"root"}));
  EXPECT_NE(support::ReadFile(maps).find("/libselinux.so"), std::string::npos);
}

// A name of some MiB, handed on to the name services, aborted the daemon (libnss_systemd's
// assertion on its stack allocation). Names beyond 4 KiB get the failed-lookup answer without a
// lookup; names up to 4 KiB get the library's answer as before.
TEST_F(SEUserTest, NamesBeyondFourKiBFailWithoutALookupAndTheDaemonStays) {
  box_.PutFile("/etc/selinux/config", "SELINUX=permissive\nSELINUXTYPE=hxtest\n");
  box_.PutFile("/etc/selinux/hxtest/seusers", "root:root:s0-s0:c0.c1023\n__default__:user_u:s0\n");
  StartDaemon();
  const std::vector<std::string> longest = {std::string(4096, 'a')};
  EXPECT_EQ(DaemonAnswers(longest), LibraryAnswers(longest));
  for (size_t size : {size_t{4097}, size_t{4194303}, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    Answer a = Call("GetSEUserByName", {bus::ToVariant(std::string(size, 'a'))});
    EXPECT_EQ(a.errorName, kUnnamed);
    EXPECT_EQ(a.errorText, "Failed to getseuserbyname");
  }
  EXPECT_TRUE(daemon_->Running()) << daemon_->Stderr();
  EXPECT_EQ(DaemonAnswers(names_), LibraryAnswers(names_));
}

}  // namespace
}  // namespace hardenix::e2e
