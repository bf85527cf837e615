// SPDX-License-Identifier: LGPL-2.1-or-later
// Enable against the real polkitd with the project's own action file for
// com.velmor.daemon.Hardenix: root is authorised and runs the script; nobody is refused.
#include "tests/e2e/daemon_fixture.h"
#include "tests/support/polkitd.h"

namespace hardenix::e2e {
namespace {

class RealPolkitTest : public DaemonTest {
 protected:
  RealPolkitTest() { fakeAuthority_ = false; }
};

TEST_F(RealPolkitTest, RootRunsTheScriptAndNobodyIsRefused) {
  SKIP_WITHOUT_POLKITD();
  auto polkitd = support::RealPolkitd::Start(*bus_, HARDENIX_SOURCE_DIR "/data/polkit-1/actions");
  box_.PutFile(kStateFile, "close");
  StartDaemon();

  support::CallerResult refused = CallAsNobody("Enable", EnableArgs(true));
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.text, std::string(kUnnamed) + "|polkit authorization failed\n");
  EXPECT_TRUE(script_.Runs().empty());
  EXPECT_EQ(State(), "close");

  Answer a = Enable(true);
  EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
  EXPECT_EQ(script_.Runs().size(), 1u);
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(Receipts(), 1);
}

}  // namespace
}  // namespace hardenix::e2e
