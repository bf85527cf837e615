// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks that a ChildTask really runs as the other user, in a fresh run of the test binary, and
// that its report, its arguments and its failures come back whole.
#include "tests/support/caller.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace hardenix::support {
namespace {

CallerResult WhoAmI(const ChildArgs&) {
  const int groups = getgroups(0, nullptr);
  return {7, std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                 std::to_string(getgid()) + " " + std::to_string(groups)};
}

std::string LongText() {
  std::string text(100000, 'x');
  text[5] = '\0';
  text[6] = '\n';
  return text;
}

CallerResult SendLongText(const ChildArgs&) {
  return {0, LongText()};
}

CallerResult KillSelf(const ChildArgs&) {
  raise(SIGKILL);
  return {};
}

CallerResult Throw(const ChildArgs&) {
  throw std::runtime_error("boom");
}

CallerResult Hang(const ChildArgs&) {
  pause();
  return {};
}

const ChildTask kWhoAmI("WhoAmI", WhoAmI);
const ChildTask kSendLongText("SendLongText", SendLongText);
const ChildTask kKillSelf("KillSelf", KillSelf);
const ChildTask kThrow("Throw", Throw);
const ChildTask kHang("Hang", Hang);

// The arguments joined by '|', their count as the code.
const ChildTask kEcho("Echo", [](const ChildArgs& args) {
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : "|") + a;
  return CallerResult{static_cast<int>(args.size()), joined};
});

const ChildTask kEndWithoutReport("EndWithoutReport", [](const ChildArgs&) -> CallerResult {
  const char note[] = "going away";
  (void)!write(2, note, sizeof note - 1);
  _exit(3);
});

// Prints the uid the bus at argv[1] sees for the caller.
constexpr char kBusUidScript[] =
    "import dbus,sys\n"
    "b=dbus.bus.BusConnection(sys.argv[1])\n"
    "print(b.get_unix_user(b.get_unique_name()), end='')\n";

// Asks the bus for the task's own uid through a python client (started with RunCommand, whose
// output threads make this a threaded child).
const ChildTask kBusUid("BusUid", [](const ChildArgs& args) {
  auto py = RunCommand({"/usr/bin/python3", "-c", kBusUidScript, args.at(0)});
  return CallerResult{py.status, py.output + py.errors};
});

// Tries to become root again (nobody may not).
const ChildTask kSwitchBack("SwitchBack", [](const ChildArgs&) {
  auto r = RunCommandAs(0, 0, {"/bin/true"});
  return CallerResult{r.status, r.errors};
});

// Reads the first bytes of its own binary by its path, as a sanitizer in the child does to
// symbolize a report.
const ChildTask kReadOwnBinary("ReadOwnBinary", [](const ChildArgs&) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CallerResult{1, self + ": " + std::strerror(errno)};
  char magic[4] = {};
  const bool read = ::read(fd, magic, sizeof magic) == sizeof magic;
  close(fd);
  return CallerResult{0, read ? std::string(magic + 1, 3) : "short read"};
});

class CallerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  }
};

TEST_F(CallerTest, RunsAsNobodyWithoutSupplementaryGroups) {
  auto r = RunAsNobody(kWhoAmI, {});
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.text, "65534 65534 65534 0");
  EXPECT_EQ(getuid(), 0u);  // the test process itself is unchanged
}

// Also from a build tree that only root may enter (CI builds in one).
TEST_F(CallerTest, TheChildCanReadItsOwnBinaryByPath) {
  auto r = RunAsNobody(kReadOwnBinary, {});
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.text, "ELF");
}

TEST_F(CallerTest, ReportsLongTextsWithAnyBytes) {
  auto r = RunAsNobody(kSendLongText, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, LongText());
}

TEST_F(CallerTest, ReportsDeathsExceptionsAndTimeouts) {
  EXPECT_EQ(RunAsNobody(kKillSelf, {}).code, 128 + SIGKILL);
  auto thrown = RunAsNobody(kThrow, {});
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "exception: boom");
  auto slow = RunAsNobody(kHang, {}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.code, -1);
  EXPECT_EQ(slow.text, "timed out");
}

TEST_F(CallerTest, TaskGetsItsArgumentsWhole) {
  auto r = RunAsNobody(kEcho, {"two words", "", "a=b", "line\nbreak", "--gtest_list_tests"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.text, "two words||a=b|line\nbreak|--gtest_list_tests");
  EXPECT_EQ(RunAsNobody(kEcho, {}).code, 0);
}

TEST_F(CallerTest, ATaskThatEndsWithoutReportingShowsItsErrors) {
  auto r = RunAsNobody(kEndWithoutReport, {});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "the child reported nothing (exit status 3): going away");
}

TEST_F(CallerTest, NobodyCannotSwitchBackToRoot) {
  auto r = RunAsNobody(kSwitchBack, {});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "setgroups: Operation not permitted");
}

TEST_F(CallerTest, NobodyReachesThePrivateBusAndIsSeenAsUid65534) {
  auto bus = PrivateBus::Start();
  auto task = RunAsNobody(kBusUid, {bus->Address()});
  EXPECT_EQ(task.code, 0) << task.text;
  EXPECT_EQ(task.text, "65534");
  auto command = RunCommandAs(kNobodyUid, kNobodyGid,
                              {"/usr/bin/python3", "-c", kBusUidScript, bus->Address()});
  EXPECT_EQ(command.status, 0) << command.errors;
  EXPECT_EQ(command.output, "65534");
}

}  // namespace
}  // namespace hardenix::support
