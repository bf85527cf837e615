// Checks that test code really runs as the other user and that its report comes back whole.
#include "tests/support/caller.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace support {
namespace {

class CallerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  }
};

TEST_F(CallerTest, RunsAsNobodyWithoutSupplementaryGroups) {
  auto r = RunAsNobody([] {
    const int groups = getgroups(0, nullptr);
    return CallerResult{7, std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " +
                               std::to_string(getgid()) + " " + std::to_string(groups)};
  });
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.text, "65534 65534 65534 0");
  EXPECT_EQ(getuid(), 0u);  // the test process itself is unchanged
}

TEST_F(CallerTest, ReportsLongTextsWithAnyBytes) {
  std::string text(100000, 'x');
  text[5] = '\0';
  text[6] = '\n';
  auto r = RunAsNobody([&] { return CallerResult{0, text}; });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, text);
}

TEST_F(CallerTest, ReportsDeathsExceptionsAndTimeouts) {
  EXPECT_EQ(RunAsNobody([]() -> CallerResult {
              raise(SIGKILL);
              return {};
            }).code,
            128 + SIGKILL);
  auto thrown = RunAsNobody([]() -> CallerResult { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.code, -1);
  EXPECT_EQ(thrown.text, "exception: boom");
  auto slow = RunAsNobody(
      [] {
        pause();
        return CallerResult{};
      },
      std::chrono::milliseconds(200));
  EXPECT_EQ(slow.code, -1);
  EXPECT_EQ(slow.text, "timed out");
}

TEST_F(CallerTest, NobodyReachesThePrivateBusAndIsSeenAsUid65534) {
  auto bus = PrivateBus::Start();
  const std::string script =
      "import dbus,sys\n"
      "b=dbus.bus.BusConnection(sys.argv[1])\n"
      "print(b.get_unix_user(b.get_unique_name()), end='')\n";
  auto r = RunAsNobody([&] {
    auto py = RunCommand({"/usr/bin/python3", "-c", script, bus->Address()});
    return CallerResult{py.status, py.output + py.errors};
  });
  EXPECT_EQ(r.code, 0) << r.text;
  EXPECT_EQ(r.text, "65534");
}

}  // namespace
}  // namespace support
