// SPDX-License-Identifier: LGPL-2.1-or-later
// Start-up of the daemon binary: readiness, name, log folder and file, the first record, and
// the stops with exit status 2.
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/daemon_fixture.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"

namespace hardenix::e2e {
namespace {

using std::chrono::seconds;

int ModeOf(const std::string& hostPath) {
  struct stat st;
  return stat(hostPath.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class StartupTest : public DaemonTest {
 protected:
  std::string HostLog(const std::string& relative) const { return box_.LogDir() + relative; }
  std::vector<std::string> StartRecords() const {
    std::vector<std::string> starts;
    for (const LogRecord& r : Log()) {
      if (r.message == "hardenix-daemon start") starts.push_back(r.file);
    }
    return starts;
  }
};

TEST_F(StartupTest, ReadyOnTheBusWithLogFolderCreatedAndFirstRecord) {
  const mode_t saved = umask(0);  // the daemon inherits it: its modes are seen unreduced
  StartDaemon();
  umask(saved);
  EXPECT_TRUE(bus_->HasOwner(kBusName));
  EXPECT_EQ(daemon_->Stdout(), "dbus success\n");
  EXPECT_EQ(ModeOf(HostLog("/velmor")), 0664);
  EXPECT_EQ(ModeOf(HostLog("/velmor/hardenix")), 0664);
  EXPECT_EQ(ModeOf(HostLog("/velmor/hardenix/hardenix-daemon.log")), 0666);

  const std::string text = box_.ReadFile(kLogFile);
  static const support::Regex record(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: hardenix-daemon start\n)");
  EXPECT_TRUE(record.Matches(text)) << text;
  // It answers calls and stays up.
  EXPECT_TRUE(CallDaemon(*client_, "Status", {}).errorName != "transport");
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(StartupTest, SecondStartAppendsToTheLog) {
  StartDaemon();
  const std::string first = box_.ReadFile(kLogFile);
  daemon_->Signal(SIGKILL);
  ASSERT_TRUE(daemon_->WaitExit(seconds(10)).has_value());
  ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(kBusName); }));
  StartDaemon();
  const std::string both = box_.ReadFile(kLogFile);
  ASSERT_EQ(both.compare(0, first.size(), first), 0) << both;
  EXPECT_EQ(StartRecords().size(), 2u) << both;
}

TEST_F(StartupTest, SecondDaemonWhileTheNameIsOwnedStopsWithStatus2) {
  StartDaemon();
  auto second = box_.RunBeside(*daemon_, {HARDENIX_DAEMON_PATH},
                               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address()});
  EXPECT_EQ(second->WaitExit(seconds(20)), 2);
  EXPECT_NE(second->Stderr().find("name com.velmor.daemon.Hardenix already taken"),
            std::string::npos)
      << second->Stderr();
  EXPECT_EQ(second->Stdout(), "");
  // Its start is the last record: the failure itself is not logged.
  auto records = Log();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().message, "hardenix-daemon start");
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(StartupTest, NoBusStopsWithStatus2) {
  auto daemon = box_.Run({HARDENIX_DAEMON_PATH},
                         {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/hardenix-bus"});
  EXPECT_EQ(daemon->WaitExit(seconds(20)), 2);
  EXPECT_NE(daemon->Stderr().find("new system service is error:"), std::string::npos)
      << daemon->Stderr();
  EXPECT_EQ(daemon->Stdout(), "");
  EXPECT_EQ(StartRecords().size(), 1u);
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(StartupTest, UnopenableLogFileStopsWithStatus2AndNoRecord) {
  // A folder where the log file should be.
  ASSERT_EQ(system(("mkdir -p " + HostLog("/velmor/hardenix/hardenix-daemon.log")).c_str()), 0);
  auto daemon = RunDaemon();
  EXPECT_EQ(daemon->WaitExit(seconds(20)), 2);
  EXPECT_NE(daemon->Stderr().find("hardenix-daemon.log"), std::string::npos) << daemon->Stderr();
  EXPECT_EQ(daemon->Stdout(), "");
  EXPECT_FALSE(bus_->HasOwner(kBusName));
}

// A symbolic link in place of the log file is not followed: the daemon would append, as root,
// to whatever file the link names.
TEST_F(StartupTest, LogFileThatIsASymbolicLinkStopsWithStatus2) {
  support::TempDir elsewhere;
  const std::string target = elsewhere / "victim";
  support::WriteFile(target, "untouched");
  ASSERT_EQ(system(("mkdir -p " + HostLog("/velmor/hardenix")).c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), HostLog("/velmor/hardenix/hardenix-daemon.log").c_str()), 0);
  auto daemon = RunDaemon();
  EXPECT_EQ(daemon->WaitExit(seconds(20)), 2);
  EXPECT_NE(daemon->Stderr().find("hardenix-daemon.log"), std::string::npos) << daemon->Stderr();
  EXPECT_EQ(support::ReadFile(target), "untouched");
  EXPECT_FALSE(bus_->HasOwner(kBusName));
}

}  // namespace
}  // namespace hardenix::e2e
