// SPDX-License-Identifier: LGPL-2.1-or-later
// The authority client against the real polkitd on a private bus, whose actions folder holds
// only this test's action.
#include <gtest/gtest.h>

#include <fstream>

#include "hardenix/policykit1/auto.h"
#include "tests/proxy/test_bus.h"
#include "tests/support/polkitd.h"
#include "tests/support/temp_dir.h"

namespace hardenix::policykit1 {
namespace {

// Has to match the action id inside kPolicy, as the tests find the action by it.
constexpr char kActionId[] = "com.velmor.test.Action";
// The three defaults are deliberately different: no, auth_admin and yes come back as 0, 2 and 5,
// so swapped fields in the client's record would be noticed.
constexpr char kPolicy[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <vendor>Hardenix tests</vendor>
  <action id="com.velmor.test.Action">
    <description>Test action</description>
    <message>Authentication is required for the test action</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>auth_admin</allow_inactive>
      <allow_active>yes</allow_active>
    </defaults>
    <annotate key="com.velmor.test.key">value</annotate>
  </action>
</policyconfig>
)";

// Polkit's implicit authorizations.
constexpr ImplicitAuthorization kNotAuthorized = 0;
constexpr ImplicitAuthorization kAdminAuthenticationRequired = 2;
constexpr ImplicitAuthorization kAuthorized = 5;

// The folder and the bus are declared before polkitd_, so they are destroyed after it and remain
// in place while the daemon runs.
class PolkitdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first, so nothing is written or started when the daemon isn't available.
    SKIP_WITHOUT_POLKITD();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before polkitd starts and reads the folder.
    std::ofstream(actions_ / "com.velmor.test.policy") << kPolicy;
    polkitd_ = support::RealPolkitd::Start(bus_.Bus(), actions_.Path());
    conn_ = bus_.Connect();
    client_ = MakeAuthority(conn_);
  }

  proxy::testing::TestBus bus_;
  support::TempDir actions_{"hardenix-actions-"};
  std::unique_ptr<support::RealPolkitd> polkitd_;
  std::shared_ptr<bus::Connection> conn_;
  std::unique_ptr<AuthorityObject> client_;
};

TEST_F(PolkitdTest, EnumerateActionsListsTheTestAction) {
  auto actionsResult = client_->EnumerateActions(0, "C");
  ASSERT_TRUE(actionsResult) << actionsResult.error().text();
  auto& actions = *actionsResult;
  // Points into the vector held by actionsResult, so it is valid for as long as that result lives.
  const ActionDescription* found = nullptr;
  for (const auto& action : actions) {
    if (action.actionId == kActionId) found = &action;
  }
  // Fatal, because found is dereferenced from here on.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->description, "Test action");
  EXPECT_EQ(found->message, "Authentication is required for the test action");
  EXPECT_EQ(found->vendorName, "Hardenix tests");
  EXPECT_EQ(found->implicitAny, kNotAuthorized);
  EXPECT_EQ(found->implicitInactive, kAdminAuthenticationRequired);
  EXPECT_EQ(found->implicitActive, kAuthorized);
  EXPECT_EQ(found->annotations.at("com.velmor.test.key"), "value");
}

TEST_F(PolkitdTest, BackendPropertiesReadThroughAccessors) {
  auto nameResult = client_->BackendName()->Get(0);
  ASSERT_TRUE(nameResult) << nameResult.error().text();
  auto& name = *nameResult;
  // The name and version depend on the installed polkitd, so the test asks just for non-empty
  // text.
  EXPECT_FALSE(name.empty());
  auto versionResult = client_->BackendVersion()->Get(0);
  ASSERT_TRUE(versionResult) << versionResult.error().text();
  auto& version = *versionResult;
  EXPECT_FALSE(version.empty());
  auto featuresResult = client_->BackendFeatures()->Get(0);
  ASSERT_TRUE(featuresResult) << featuresResult.error().text();
  // The value just read is written back below, so neither its type nor its content can be the
  // reason for the refusal.
  auto& features = *featuresResult;
  // Read-only properties: a write is refused by polkitd.
  EXPECT_FALSE(client_->BackendFeatures()->Set(0, features));
}

TEST_F(PolkitdTest, RootCallerIsAuthorized) {
  Subject subject = MakeSubject("system-bus-name");
  // Unlike the fixed name in the other tests, this must be a live connection, since polkitd asks
  // the bus which user owns it. Polkit authorizes root whatever the action's defaults say.
  subject.SetDetail("name", conn_->UniqueName());
  auto checked = client_->CheckAuthorization(0, subject, kActionId, {}, 0, "");
  ASSERT_TRUE(checked) << checked.error().text();
  auto& result = *checked;
  EXPECT_TRUE(result.isAuthorized);
}

}  // namespace
}  // namespace hardenix::policykit1
