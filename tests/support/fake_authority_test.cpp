// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks the fake authority over a real bus: each configured answer, the exact request
// record (with signatures), delayed answers that do not block the fake, and its properties.
#include "tests/support/fake_authority.h"

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace support {
namespace {

using std::chrono::seconds;

class FakeAuthorityTest : public testing::Test {
 protected:
  std::vector<std::string> CheckArgs(std::vector<std::string> subjectDetails) {
    std::vector<std::string> argv = {"/usr/bin/busctl",
                                     "--address=" + bus_->Address(),
                                     "call",
                                     "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority",
                                     "CheckAuthorization",
                                     "(sa{sv})sa{ss}us",
                                     "system-bus-name",
                                     std::to_string(subjectDetails.size() / 3)};
    argv.insert(argv.end(), subjectDetails.begin(), subjectDetails.end());
    argv.insert(argv.end(), {"com.velmor.daemon.Hardenix", "1", "key", "value", "1", "cancel-7"});
    return argv;
  }
  CommandResult Check() { return RunCommand(CheckArgs({"name", "s", ":1.42"})); }

  std::unique_ptr<PrivateBus> bus_ = PrivateBus::Start();
  std::unique_ptr<FakeAuthority> fake_ = FakeAuthority::Start(*bus_);
};

TEST_F(FakeAuthorityTest, AnswersAsConfigured) {
  struct Case {
    FakeAuthority::Answer answer;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {FakeAuthority::Answer::kAuthorized, 0, "(bba{ss}) true false 0\n"},
      {FakeAuthority::Answer::kNotAuthorized, 0, "(bba{ss}) false false 0\n"},
      {FakeAuthority::Answer::kChallenge, 0, "(bba{ss}) false true 0\n"},
  };
  for (const Case& c : cases) {
    fake_->SetAnswer(c.answer);
    auto r = Check();
    EXPECT_EQ(r.status, c.status) << r.errors;
    EXPECT_EQ(r.output, c.output);
  }
  fake_->SetAnswer(FakeAuthority::Answer::kError);
  fake_->SetError("org.freedesktop.PolicyKit1.Error.NotAuthorized", "no such action");
  auto r = Check();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.errors.find("no such action"), std::string::npos) << r.errors;
  EXPECT_EQ(fake_->Requests().size(), 4u);
}

TEST_F(FakeAuthorityTest, RecordsEveryFieldWithItsSignature) {
  auto r = RunCommand(CheckArgs({"name", "s", ":1.42", "pid", "u", "42", "start", "t", "7"}));
  ASSERT_EQ(r.status, 0) << r.errors;
  auto requests = fake_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const AuthorityRequest& q = requests[0];
  EXPECT_EQ(q.sender.rfind(":1.", 0), 0u) << q.sender;
  EXPECT_EQ(q.signature, "(sa{sv})sa{ss}us");
  EXPECT_EQ(q.subjectKind, "system-bus-name");
  const std::map<std::string, AuthorityRequest::Value> subject = {
      {"name", {"s", ":1.42"}}, {"pid", {"u", "42"}}, {"start", {"t", "7"}}};
  EXPECT_EQ(q.subjectDetails, subject);
  EXPECT_EQ(q.actionId, "com.velmor.daemon.Hardenix");
  EXPECT_EQ(q.details, (std::map<std::string, std::string>{{"key", "value"}}));
  EXPECT_EQ(q.flags, 1u);
  EXPECT_EQ(q.cancellationId, "cancel-7");
}

TEST_F(FakeAuthorityTest, DelayedAnswerDoesNotBlockTheFake) {
  fake_->SetDelay(seconds(60));
  auto pending = Process::StartOrDie({CheckArgs({"name", "s", ":1.1"}), {}, {}});
  ASSERT_TRUE(fake_->WaitForRequests(1, seconds(30)));
  fake_->SetDelay(seconds(0));  // answered while the first request still waits
  EXPECT_EQ(Check().output, "(bba{ss}) true false 0\n");
  EXPECT_TRUE(pending->Running());
}

TEST_F(FakeAuthorityTest, OffersTheAuthorityProperties) {
  auto r = RunCommand({"busctl", "--address=" + bus_->Address(), "get-property",
                       "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                       "org.freedesktop.PolicyKit1.Authority", "BackendName"});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "s \"local\"\n");
}

}  // namespace
}  // namespace support
