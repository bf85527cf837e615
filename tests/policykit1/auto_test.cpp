// SPDX-License-Identifier: LGPL-2.1-or-later
// The authority client against a test authority on a private bus. The test authority is typed
// with plain wire-level C++ types (tuples, maps), so the bus's own signature check of each
// incoming call verifies the client's wire types independently of the client's records.
#include "hardenix/policykit1/auto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hardenix/bus/queue.h"
#include "hardenix/proxy/rule_counter.h"
#include "hardenix/proxy/signal_loop.h"
#include "tests/proxy/test_bus.h"

namespace hardenix::policykit1 {
namespace {

using WireSubject = std::tuple<std::string, VariantMap>;
using WireResult = std::tuple<bool, bool, StringMap>;
using WireAction = std::tuple<std::string, std::string, std::string, std::string, std::string,
                              std::string, uint32_t, uint32_t, uint32_t, StringMap>;
using WireTemporary = std::tuple<std::string, std::string, WireSubject, uint64_t, uint64_t>;

// Rows follow the field order of WireAction, six strings, three uint32 and the annotation map. The
// first row gives every field its own value, so two swapped fields in the client's record would
// show up. The second leaves most strings and the map empty, which checks that empty fields don't
// shift the ones after them.
const std::vector<WireAction> kActions = {
    {"org.example.one",
     "First",
     "Needs auth",
     "Example",
     "https://example.org",
     "icon",
     0,
     1,
     2,
     {{"org.freedesktop.policykit.exec.path", "/bin/true"}}},
    {"org.example.two", "Second", "", "", "", "", 5, 4, 3, {}},
};
// The four times 10, 20, 30 and 40 are all different, so mixing up the two uint64 fields or the
// two entries is visible. The second subject has no details, which covers an empty nested map.
const std::vector<WireTemporary> kTemporaries = {
    {"tmp1", "org.example.one", {"unix-process", {{"pid", bus::Variant::Uint32(7)}}}, 10, 20},
    {"tmp2", "org.example.two", {"unix-session", {}}, 30, 40},
};

// A stand-in for the authority: serves every method of the interface with wire-level types,
// records each call and answers fixed values.
class TestAuthority {
 public:
  // Exports two interfaces on one path: the authority's own and the standard properties one. Every
  // handler captures this, so no call may arrive once the object is gone.
  explicit TestAuthority(bus::Connection& conn) {
    bus::MethodTable table;
    table["EnumerateActions"] = Answering<std::vector<WireAction>, std::string>(kActions);
    // Written out instead of using Answering because its reply depends on refuse. The lambda's
    // parameter types are the in-arguments the bus checks the call against, here
    // "(sa{sv})sa{ss}us".
    table["CheckAuthorization"] =
        bus::Method::Of([this](const bus::Message& call, WireSubject, std::string, StringMap,
                               uint32_t, std::string) -> bus::Result<std::tuple<WireResult>> {
          Record(call);
          // Tested after Record, so a refused call still shows up in Calls().
          if (refuse) return bus::Error::Named(kErrorName, "refused");
          // One out-argument, a struct: a Result of a tuple of one.
          return std::tuple<WireResult>({true, false, {{"polkit.dismissed", "true"}}});
        });
    table["CancelCheckAuthorization"] = Silent<std::string>();
    table["RegisterAuthenticationAgent"] = Silent<WireSubject, std::string, std::string>();
    table["RegisterAuthenticationAgentWithOptions"] =
        Silent<WireSubject, std::string, std::string, VariantMap>();
    table["UnregisterAuthenticationAgent"] = Silent<WireSubject, std::string>();
    table["AuthenticationAgentResponse"] = Silent<std::string, WireSubject>();
    table["AuthenticationAgentResponse2"] = Silent<uint32_t, std::string, WireSubject>();
    table["EnumerateTemporaryAuthorizations"] =
        Answering<std::vector<WireTemporary>, WireSubject>(kTemporaries);
    table["RevokeTemporaryAuthorizations"] = Silent<WireSubject>();
    table["RevokeTemporaryAuthorizationById"] = Silent<std::string>();
    EXPECT_TRUE(conn.Export(kObjectPath, kInterfaceName, std::move(table)));

    bus::MethodTable properties;
    // The interface argument is left unnamed and ignored; only the property name picks the answer.
    // BackendFeatures gives the number 3, while any other name is echoed, so BackendName reads as
    // "test BackendName" and a mix-up of two string properties can't pass.
    properties["Get"] = bus::Method::Of([this](const bus::Message& call, std::string,
                                               std::string name) -> bus::Result<bus::Variant> {
      // Property reads go into the same list as method calls, so they count towards OnlyCall()
      // too.
      Record(call);
      if (name == "BackendFeatures") return bus::Variant::Uint32(3);
      return bus::Variant::String("test " + name);
    });
    EXPECT_TRUE(conn.Export(kObjectPath, "org.freedesktop.DBus.Properties", properties));
  }

  // Returns a copy made under the lock, so a test can walk through it while handlers keep
  // appending.
  std::vector<bus::Message> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  static constexpr char kErrorName[] = "org.freedesktop.PolicyKit1.Error.Failed";
  // Set by the test body and read inside a handler, hence atomic rather than guarded by mu_.
  std::atomic<bool> refuse = false;

 private:
  void Record(const bus::Message& call) {
    std::lock_guard<std::mutex> lock(mu_);
    // Appending keeps the order in which calls were handled, which the tests that look at
    // calls.back() depend on.
    calls_.push_back(call);
  }
  // Builds a handler that records the call and replies with no values. The In types have to be
  // spelled out where it is used, since no function argument exists to deduce them from; they end
  // up as the unnamed parameters of the lambda and so set the accepted signature.
  template <class... In>
  bus::Method Silent() {
    return bus::Method::Of([this](const bus::Message& call, In...) -> bus::Result<void> {
      Record(call);
      return {};
    });
  }
  // Like Silent, but replies with a fixed value. The lambda holds its own copy of answer, so each
  // call gets the same reply whatever happens to the argument later.
  template <class Out, class... In>
  bus::Method Answering(Out answer) {
    return bus::Method::Of([this, answer](const bus::Message& call, In...) -> bus::Result<Out> {
      Record(call);
      return answer;
    });
  }

  std::mutex mu_;
  std::vector<bus::Message> calls_;
};

// Runs the client and the test authority on separate connections to one private bus. Member order
// matters: bus_ has to exist before anything connects to it, and service_ needs server_. The
// client is declared last and so destroyed first.
class AuthorityTest : public ::testing::Test {
 protected:
  AuthorityTest() : server_(bus_.Connect()), service_(*server_) {
    // The name is taken after service_ has exported its methods, so a client that finds the name
    // also finds the object behind it.
    proxy::testing::TestBus::Own(*server_, kServiceName);
    client_ = MakeAuthority(bus_.Connect());
  }

  // For tests that expect exactly one call so far. A wrong count is reported without stopping the
  // test, and an empty list yields a default message because front() on an empty vector is
  // undefined.
  bus::Message OnlyCall() {
    auto calls = service_.Calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? bus::Message() : calls.front();
  }

  proxy::testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_;
  TestAuthority service_;
  std::unique_ptr<AuthorityObject> client_;
};

// The bus name is a fixed sample value: the test authority records the subject but doesn't look it
// up.
Subject CallerSubject() {
  Subject subject = MakeSubject("system-bus-name");
  subject.SetDetail("name", std::string(":1.42"));
  return subject;
}

TEST(AuthorityRecordsTest, WireTypesMatchThePublishedInterface) {
  // Compares the record types alone, with no bus involved. In the last line, for example, "ss" is
  // the two ids, "(sa{sv})" the nested subject and "tt" the two uint64 times.
  EXPECT_EQ(bus::SignatureOf<Subject>(), "(sa{sv})");
  EXPECT_EQ(bus::SignatureOf<Identity>(), "(sa{sv})");
  EXPECT_EQ(bus::SignatureOf<AuthorizationResult>(), "(bba{ss})");
  EXPECT_EQ(bus::SignatureOf<std::vector<ActionDescription>>(), "a(ssssssuuua{ss})");
  EXPECT_EQ(bus::SignatureOf<std::vector<TemporaryAuthorization>>(), "a(ss(sa{sv})tt)");
}

TEST(AuthoritySubjectTest, SetDetailKeepsLastValuePerKey) {
  Subject subject = MakeSubject("unix-process");
  EXPECT_EQ(subject.kind, "unix-process");
  EXPECT_TRUE(subject.details.empty());
  // The two values for "pid" differ in type as well as content, so the second has to replace the
  // whole variant: one entry remains and it holds the string "two".
  subject.SetDetail("pid", uint32_t(1));
  subject.SetDetail("pid", std::string("two"));
  ASSERT_EQ(subject.details.size(), 1u);
  EXPECT_EQ(subject.details["pid"], bus::Variant::String("two"));
}

TEST(AuthorityNewTest, BindsTheAuthorityObjectWithoutTraffic) {
  // The null connection shows that building the client and asking for its names needs no bus.
  auto authority = MakeAuthority(nullptr);
  EXPECT_EQ(authority->ObjectPath(), "/org/freedesktop/PolicyKit1/Authority");
  EXPECT_EQ(authority->ServiceName(), "org.freedesktop.PolicyKit1");
  EXPECT_EQ(authority->InterfaceName(), "org.freedesktop.PolicyKit1.Authority");
  // The cast makes the comparison one between base-class pointers, as the proxy part need not
  // start at the same address as the whole object.
  EXPECT_EQ(authority->Proxy(), static_cast<proxy::ObjectProxy*>(authority.get()));
}

TEST_F(AuthorityTest, CheckAuthorizationSendsTheDaemonsRequest) {
  // The leading 0 is not sent: the body compared below has five values and starts with the
  // subject.
  auto checked =
      client_->CheckAuthorization(0, CallerSubject(), "com.velmor.daemon.Hardenix", {}, 1, "");
  ASSERT_TRUE(checked) << checked.error().text();
  auto& result = *checked;
  bus::Message call = OnlyCall();
  EXPECT_EQ(call.destination, "org.freedesktop.PolicyKit1");
  EXPECT_EQ(call.path, "/org/freedesktop/PolicyKit1/Authority");
  EXPECT_EQ(call.interface, "org.freedesktop.PolicyKit1.Authority");
  EXPECT_EQ(call.member, "CheckAuthorization");
  EXPECT_EQ(call.signature, "(sa{sv})sa{ss}us");
  // The expected body is built from wire tuples rather than from Subject, so an encoding mistake
  // in the client's record can't appear on both sides and cancel out.
  std::vector<bus::Variant> want = {
      bus::ToVariant(WireSubject{"system-bus-name", {{"name", bus::Variant::String(":1.42")}}}),
      bus::Variant::String("com.velmor.daemon.Hardenix"), bus::ToVariant(StringMap{}),
      bus::Variant::Uint32(1), bus::Variant::String("")};
  EXPECT_EQ(call.body, want);

  EXPECT_TRUE(result.isAuthorized);
  EXPECT_FALSE(result.isChallenge);
  ASSERT_EQ(result.details.size(), 1u);
  EXPECT_EQ(result.details["polkit.dismissed"], bus::Variant::String("true"));
}

TEST_F(AuthorityTest, CheckAuthorizationErrorGivesNoResult) {
  // Has to be set before the call, as the handler reads it while answering.
  service_.refuse = true;
  auto result = client_->CheckAuthorization(0, CallerSubject(), "a.b", {}, 0, "");
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().received());
  // The name the handler put in its error has to reach the caller unchanged.
  EXPECT_EQ(result.error().name(), TestAuthority::kErrorName);
}

TEST_F(AuthorityTest, StartAndStoreForms) {
  // Both calls report to this one queue, and its capacity of two leaves room for both completions.
  auto done = proxy::MakeCallQueue(2);
  auto check = client_->GoCheckAuthorization(0, done, CallerSubject(), "a.b", {}, 0, "");
  auto enumerate = client_->GoEnumerateActions(0, done, "C");
  // Keyed by the call itself because the two replies may complete in either order. The check that
  // follows needs both to be present, without caring which came first.
  std::map<proxy::PendingCall, proxy::PendingCall> seen;
  for (int i = 0; i < 2; ++i) {
    auto call = *done->Pop();
    seen[call] = call;
  }
  ASSERT_TRUE(seen.count(check) && seen.count(enumerate));
  // The Store functions are static and decode a finished call, so they run after both calls have
  // come out of the queue.
  auto checked = AuthorityInterface::StoreCheckAuthorization(*check);
  ASSERT_TRUE(checked);
  auto& result = *checked;
  EXPECT_TRUE(result.isAuthorized);
  auto actionsResult = AuthorityInterface::StoreEnumerateActions(*enumerate);
  ASSERT_TRUE(actionsResult);
  auto& actions = *actionsResult;
  EXPECT_EQ(actions.size(), kActions.size());
}

TEST_F(AuthorityTest, StoreOfMismatchedReplyGivesNoResult) {
  // Filled in by hand and not sent, so just the decoding is tested. A lone string fits neither the
  // result struct nor the array of actions.
  proxy::Call call;
  call.body = {bus::Variant::String("not a result")};
  EXPECT_FALSE(AuthorityInterface::StoreCheckAuthorization(call));
  EXPECT_FALSE(AuthorityInterface::StoreEnumerateActions(call));
}

TEST_F(AuthorityTest, EnumerateActionsReadsEveryFieldAndAnnotations) {
  auto actionsResult = client_->EnumerateActions(0, "C");
  ASSERT_TRUE(actionsResult) << actionsResult.error().text();
  auto& actions = *actionsResult;
  EXPECT_EQ(OnlyCall().signature, "s");
  // Fatal on purpose: the lines below index into the vector.
  ASSERT_EQ(actions.size(), 2u);
  const ActionDescription& one = actions[0];
  EXPECT_EQ(one.actionId, "org.example.one");
  EXPECT_EQ(one.description, "First");
  EXPECT_EQ(one.message, "Needs auth");
  EXPECT_EQ(one.vendorName, "Example");
  EXPECT_EQ(one.vendorUrl, "https://example.org");
  EXPECT_EQ(one.iconName, "icon");
  EXPECT_EQ(one.implicitAny, 0u);
  EXPECT_EQ(one.implicitInactive, 1u);
  EXPECT_EQ(one.implicitActive, 2u);
  EXPECT_EQ(one.annotations, (StringMap{{"org.freedesktop.policykit.exec.path", "/bin/true"}}));
  EXPECT_EQ(actions[1].actionId, "org.example.two");
  EXPECT_EQ(actions[1].implicitAny, 5u);
}

TEST_F(AuthorityTest, EnumerateTemporaryAuthorizationsKeepsReplyOrder) {
  auto temporariesResult = client_->EnumerateTemporaryAuthorizations(0, CallerSubject());
  ASSERT_TRUE(temporariesResult) << temporariesResult.error().text();
  auto& temporaries = *temporariesResult;
  EXPECT_EQ(OnlyCall().signature, "(sa{sv})");
  // Stops the test on a wrong count, since both entries are indexed next.
  ASSERT_EQ(temporaries.size(), 2u);
  EXPECT_EQ(temporaries[0].id, "tmp1");
  EXPECT_EQ(temporaries[0].actionId, "org.example.one");
  EXPECT_EQ(temporaries[0].subject.kind, "unix-process");
  EXPECT_EQ(temporaries[0].subject.details["pid"], bus::Variant::Uint32(7));
  EXPECT_EQ(temporaries[0].timeObtained, 10u);
  EXPECT_EQ(temporaries[0].timeExpires, 20u);
  EXPECT_EQ(temporaries[1].id, "tmp2");
  EXPECT_EQ(temporaries[1].timeExpires, 40u);
}

// The methods without results: each sends one call of the published signature.
TEST_F(AuthorityTest, MethodsWithoutResultsSendPublishedSignatures) {
  Subject subject = CallerSubject();
  Identity identity{"unix-user", {{"uid", bus::Variant::Uint32(0)}}};
  // One row per method: the member name and signature the authority should see, and a closure that
  // makes the call. The closures capture the locals by reference, which holds because they run
  // inside this test body.
  struct Case {
    std::string member;
    std::string signature;
    std::function<bus::Result<void>()> call;
  };
  std::vector<Case> cases = {
      {"CancelCheckAuthorization", "s", [&] { return client_->CancelCheckAuthorization(0, "c"); }},
      {"RegisterAuthenticationAgent", "(sa{sv})ss",
       [&] { return client_->RegisterAuthenticationAgent(0, subject, "C", "/agent"); }},
      {"RegisterAuthenticationAgentWithOptions", "(sa{sv})ssa{sv}",
       [&] {
         // The one option gives the trailing "a{sv}" some content, which sets this call apart from
         // the plain registration above.
         return client_->RegisterAuthenticationAgentWithOptions(
             0, subject, "C", "/agent", {{"fallback", bus::Variant::Bool(true)}});
       }},
      {"UnregisterAuthenticationAgent", "(sa{sv})s",
       [&] { return client_->UnregisterAuthenticationAgent(0, subject, "/agent"); }},
      {"AuthenticationAgentResponse", "s(sa{sv})",
       [&] { return client_->AuthenticationAgentResponse(0, "cookie", identity); }},
      {"AuthenticationAgentResponse2", "us(sa{sv})",
       [&] { return client_->AuthenticationAgentResponse2(0, 1000, "cookie", identity); }},
      {"RevokeTemporaryAuthorizations", "(sa{sv})",
       [&] { return client_->RevokeTemporaryAuthorizations(0, subject); }},
      {"RevokeTemporaryAuthorizationById", "s",
       [&] { return client_->RevokeTemporaryAuthorizationById(0, "tmp1"); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].member);
    auto sent = cases[i].call();
    EXPECT_TRUE(sent) << sent.error().text();
    auto calls = service_.Calls();
    // The authority keeps every call made during the test, so the count grows by one per row:
    // after the third row, where i is 2, it must be 3. A mismatch ends the test, because back()
    // would no longer belong to this row.
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back().member, cases[i].member);
    EXPECT_EQ(calls.back().signature, cases[i].signature);
  }
}

TEST_F(AuthorityTest, PropertyAccessorsReadThroughProperties) {
  auto featuresResult = client_->BackendFeatures()->Get(0);
  ASSERT_TRUE(featuresResult) << featuresResult.error().text();
  auto& features = *featuresResult;
  EXPECT_EQ(features, 3u);
  // Must come before the two reads below, since each adds another recorded call and OnlyCall()
  // expects one.
  bus::Message call = OnlyCall();
  EXPECT_EQ(call.interface, "org.freedesktop.DBus.Properties");
  EXPECT_EQ(call.member, "Get");
  // A property read names the interface that owns the property as its first argument, although the
  // call itself goes to the properties interface.
  EXPECT_EQ(call.body, (std::vector<bus::Variant>{bus::Variant::String(kInterfaceName),
                                                  bus::Variant::String("BackendFeatures")}));
  EXPECT_EQ(client_->BackendName()->Get(0).value(), "test BackendName");
  EXPECT_EQ(client_->BackendVersion()->Get(0).value(), "test BackendVersion");
}

TEST(AuthorityAbsentTest, NoAuthorityOnTheBusGivesErrorAndRefusal) {
  proxy::testing::TestBus bus;
  auto client = MakeAuthority(bus.Connect());
  // Nobody owns the service name on this fresh bus, so the call has to end in an error and not in
  // a result that a caller could read as an answer.
  EXPECT_FALSE(client->CheckAuthorization(0, CallerSubject(), "a.b", {}, 1, ""));
}

// Signal tests need no exported methods, so there is no TestAuthority here and server_ just owns
// the name and emits. The loop and the client share conn_, so the signals that the client
// subscribes to arrive on the connection the loop reads. conn_ is therefore declared before both.
class AuthorityChangedTest : public ::testing::Test {
 protected:
  AuthorityChangedTest()
      : server_(bus_.Connect()),
        conn_(bus_.Connect()),
        loop_(std::make_shared<proxy::SignalLoop>(conn_, 16)),
        monitor_(bus_),
        client_(MakeAuthority(conn_)) {
    proxy::testing::TestBus::Own(*server_, kServiceName);
    loop_->Start();
  }

  proxy::testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_, conn_;
  std::shared_ptr<proxy::SignalLoop> loop_;
  proxy::testing::MatchMonitor monitor_;
  std::unique_ptr<AuthorityObject> client_;
};

TEST_F(AuthorityChangedTest, NilCallbackRegistersNothing) {
  // No signal loop is attached at this point, yet the error is about the callback, so the missing
  // callback is what gets reported.
  auto id = client_->ConnectChanged(nullptr);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "no callback was given");
}

TEST_F(AuthorityChangedTest, CallsBackForEachChangedFromTheAuthorityPath) {
  // Attached before connecting, so that a loop is there to deliver the signals to the callback.
  client_->AttachSignalLoop(loop_, true);
  std::atomic<int> changes = 0;
  auto id = client_->ConnectChanged([&] { ++changes; });
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_GE(*id, 1);
  // Exactly one match rule must have been added, and it narrows by path and sender as well as by
  // member.
  EXPECT_EQ(monitor_.Adds("type='signal',interface='org.freedesktop.PolicyKit1.Authority',"
                          "member='Changed',path='/org/freedesktop/PolicyKit1/Authority',"
                          "sender='org.freedesktop.PolicyKit1'"),
            1);
  // A last signal tells when everything before it has been dispatched.
  bus::Queue<int> done;
  // Done uses the same path, interface and sender as Changed, so it takes the same route through
  // the loop. Its handler pushes the count as it stands at that moment.
  auto doneId = client_->ConnectSignal(
      proxy::MatchRuleSignal(kInterfaceName, "Done", kObjectPath, kServiceName),
      {"", kObjectPath, std::string(kInterfaceName) + ".Done"},
      [&](const bus::Message&) { done.Push(changes); });
  ASSERT_TRUE(doneId);
  ASSERT_TRUE(server_->Emit(kObjectPath, kInterfaceName, "Changed", {}));
  // Differs from the other two in its path alone and must not be counted: three Changed signals go
  // out, two reach the callback.
  ASSERT_TRUE(server_->Emit("/elsewhere", kInterfaceName, "Changed", {}));
  ASSERT_TRUE(server_->Emit(kObjectPath, kInterfaceName, "Changed", {}));
  // Sent last on the same connection. The bus keeps one sender's messages in order, so the count
  // is final when this arrives.
  ASSERT_TRUE(server_->Emit(kObjectPath, kInterfaceName, "Done", {}));
  // The 20 seconds are an upper limit for a slow machine; the wait ends as soon as the value is
  // pushed.
  EXPECT_EQ(done.PopFor(std::chrono::seconds(20)), 2);
  // The callbacks hold references to changes and done, so they are removed before those locals go
  // out of scope.
  client_->RemoveAllHandlers();
}

}  // namespace
}  // namespace hardenix::policykit1
