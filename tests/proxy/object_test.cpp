// SPDX-License-Identifier: LGPL-2.1-or-later
// The proxy base against a test service on a private bus: calls (queued and in one statement),
// remote properties (through the typed accessors and in one statement), and the extra store.
#include "hardenix/proxy/object.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hardenix/proxy/prop.h"
#include "tests/proxy/test_bus.h"
#include "tests/proxy/test_client.h"

namespace hardenix::proxy {
namespace {

// Calls a small service through the proxy base and checks what comes back, both for results and
// for failures. TestService exports its methods and the standard Properties interface at kPath on
// one connection, and the fixture's client calls them from another. Calls either wait and return a
// bus::Result, or are started and deliver a PendingCall into a queue. An error's received()
// separates replies that carry a bus error name from failures found locally, such as a result of
// the wrong type. The service keeps the Set calls it received, so tests can inspect the message
// itself.
constexpr char kPath[] = "/com/example/Test";
constexpr char kInterface[] = "com.example.Test";
constexpr char kUnknownProperty[] = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr char kRefused[] = "com.example.Error.Refused";

// A remote object with three properties of kInterface served through
// org.freedesktop.DBus.Properties, and the methods Echo, Length, Nothing, Refuse and Hold. It
// records every Properties.Set.
class TestService {
 public:
  // A handler's parameter types define the arguments its method accepts, which is why Length
  // called with an int32 ends in an invalid-arguments error. A leading bus::Message parameter
  // receives the call itself and is not one of the arguments.
  explicit TestService(bus::Connection& conn) {
    bus::MethodTable properties;
    properties["Get"] =
        bus::Method::Of([this](std::string, std::string name) -> bus::Result<bus::Variant> {
          // Only the property name is looked up; the interface argument is ignored.
          auto it = values_.find(name);
          if (it == values_.end()) {
            return bus::Error::Named(kUnknownProperty, "no " + name);
          }
          return it->second;
        });
    // Keeps the whole message and leaves values_ alone, so reading Count after setting it to 7
    // still gives 5.
    properties["Set"] = bus::Method::Of([this](const bus::Message& call, std::string, std::string,
                                               bus::Variant) -> bus::Result<void> {
      std::lock_guard<std::mutex> lock(mu_);
      sets_.push_back(call);
      return {};
    });
    EXPECT_TRUE(conn.Export(kPath, kPropertiesInterface, std::move(properties)));

    bus::MethodTable methods;
    // Answers its argument and the header flags of the call.
    methods["Echo"] =
        bus::Method::Of([](const bus::Message& call,
                           std::string text) -> bus::Result<std::tuple<std::string, uint32_t>> {
          // Sending the header flags back is how a client can see that the flags it passed reached
          // the service.
          return std::tuple<std::string, uint32_t>(text, call.flags);
        });
    methods["Length"] = bus::Method::Of([](std::string text) -> bus::Result<uint32_t> {
      return static_cast<uint32_t>(text.size());
    });
    methods["Nothing"] = bus::Method::Of([]() -> bus::Result<void> { return {}; });
    methods["Refuse"] = bus::Method::Of(
        []() -> bus::Result<void> { return bus::Error::Named(kRefused, "not today"); });
    // Answers only once Release is called (or after a minute), so a caller's time runs out.
    methods["Hold"] = bus::Method::Of([released = released_]() -> bus::Result<void> {
      (void)released->PopFor(std::chrono::minutes(1));
      return {};
    });
    EXPECT_TRUE(conn.Export(kPath, kInterface, std::move(methods)));
  }
  // Closing the queue lets a Hold that is still waiting end early, rather than sit out the rest of
  // its minute.
  ~TestService() { released_->Close(); }

  // Returns a copy made under the lock, so a caller can go through it while further Set calls
  // arrive.
  std::vector<bus::Message> Sets() {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }

 private:
  // Const, so Get can read it without taking the mutex.
  const std::map<std::string, bus::Variant> values_ = {
      {"Name", bus::Variant::String("hello")},
      {"Enabled", bus::Variant::Bool(true)},
      {"Count", bus::Variant::Uint32(5)},
  };
  std::mutex mu_;
  std::vector<bus::Message> sets_;
  // Shared because the Hold handler keeps its own pointer and may still be waiting on the queue
  // when this object is destroyed.
  std::shared_ptr<bus::Queue<int>> released_ = std::make_shared<bus::Queue<int>>();
};

// A client of kInterface.
struct TestClient : testing::TestClient {
  TestClient() : testing::TestClient(kInterface) {}
};

class ProxyTest : public ::testing::Test {
 protected:
  // service_ exports on server_ and so has to be declared after it. The client gets a separate
  // connection, which makes its calls go through the bus.
  ProxyTest() : server_(bus_.Connect()), service_(*server_) {
    client_.Attach(bus_.Connect(), server_->UniqueName(), kPath);
  }

  testing::TestBus bus_;
  std::shared_ptr<bus::Connection> server_;
  TestService service_;
  TestClient client_;
};

TEST(ProxyInitTest, PathAndServiceNameNeedNoService) {
  testing::TestBus bus;
  ObjectProxy proxy;
  // Attaching just records the names: nobody owns this one, and both getters still answer.
  proxy.Attach(bus.Connect(), "com.example.Nobody", "/no/such/object");
  EXPECT_EQ(proxy.ObjectPath(), "/no/such/object");
  EXPECT_EQ(proxy.ServiceName(), "com.example.Nobody");
}

TEST(ProxyExtraTest, StoreKeepsLatestValuePerKey) {
  ObjectProxy proxy;
  EXPECT_FALSE(proxy.GetExtra("key").has_value());

  proxy.SetExtra("key", 1);
  // Replaces the int with a string under the same key. If the old value had stayed, the any_cast
  // to std::string below would throw.
  proxy.SetExtra("key", std::string("second"));
  proxy.SetExtra("other", 3);
  std::optional<std::any> value = proxy.GetExtra("key");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(std::any_cast<std::string>(*value), "second");
  EXPECT_EQ(std::any_cast<int>(*proxy.GetExtra("other")), 3);
}

TEST_F(ProxyTest, GoCompletesIntoQueueWithFlagsPassedThrough) {
  auto done = MakeCallQueue();
  // The start form takes interface and member as one dotted name, then the flags, the queue to
  // complete into, and the arguments.
  PendingCall call = client_.StartCall(std::string(kInterface) + ".Echo", bus::kFlagNoAutoStart,
                                       done, std::string("ping"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->done, done);
  // Pop waits until the call has completed. The queue delivers the same object that StartCall
  // returned, so the outcome can be read through either pointer.
  PendingCall completed = *done->Pop();
  EXPECT_EQ(completed, call);
  ASSERT_TRUE(completed->outcome) << completed->outcome.error().text();
  std::string text;
  uint32_t flags = 0;
  ASSERT_TRUE(Store(completed->body, text, flags));
  EXPECT_EQ(text, "ping");
  EXPECT_TRUE(flags & bus::kFlagNoAutoStart);
}

TEST_F(ProxyTest, GoOfUnknownMethodCompletesWithRemoteError) {
  auto done = MakeCallQueue();
  // The returned call can be ignored, because the queue hands it over on completion, failed calls
  // included.
  client_.StartCall(std::string(kInterface) + ".Missing", 0, done);
  PendingCall completed = *done->Pop();
  ASSERT_FALSE(completed->outcome);
  ASSERT_TRUE(completed->outcome.error().received());
  EXPECT_EQ(completed->outcome.error().name(), bus::kErrorUnknownMethod);
}

TEST_F(ProxyTest, MissingPropertyGivesRemoteErrorAndLeavesDestination) {
  // A value set beforehand shows that a failed read leaves the destination as it was.
  std::string dest = "untouched";
  auto read = client_.GetRemoteProperty(0, kInterface, "Absent", dest);
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().received());
  EXPECT_EQ(read.error().name(), kUnknownProperty);
  EXPECT_EQ(read.error().text(), "no Absent");
  EXPECT_EQ(dest, "untouched");
}

TEST_F(ProxyTest, GetPropertyIntoVariantKeepsValueType) {
  bus::Variant value;
  ASSERT_TRUE(client_.GetRemoteProperty(0, kInterface, "Count", value));
  // The variant holds the property's value itself, not a variant wrapped around it.
  EXPECT_EQ(value, bus::Variant::Uint32(5));
}

TEST_F(ProxyTest, StringAccessorGet) {
  struct Case {
    std::string property;
    std::string want;
    bool wantErr;
  };
  // Name is the one string among these. Enabled and Count exist but have other types, and Absent
  // does not exist; all three have to fail.
  for (const Case& c : {Case{"Name", "hello", false}, Case{"Enabled", "", true},
                        Case{"Count", "", true}, Case{"Absent", "", true}}) {
    SCOPED_TRACE(c.property);
    auto value = ProxyPropString(&client_, c.property).Get(0);
    // A failed read is compared as an empty text, so wantErr is needed to tell it from a property
    // that really is empty.
    EXPECT_EQ(value ? *value : "", c.want);
    EXPECT_EQ(!value, c.wantErr);
  }
}

TEST_F(ProxyTest, Uint32AccessorGet) {
  auto countResult = ProxyPropUint32(&client_, "Count").Get(0);
  ASSERT_TRUE(countResult);
  auto& count = *countResult;
  EXPECT_EQ(count, 5u);
  EXPECT_FALSE(ProxyPropUint32(&client_, "Name").Get(0));
}

TEST_F(ProxyTest, SetSendsOnePropertiesSetWithTypedVariant) {
  struct Case {
    // Kept as a function so that the write happens inside the loop, where the number of recorded
    // calls is checked after each one.
    std::function<bus::Result<void>()> set;
    std::string property;
    bus::Variant want;
  };
  std::vector<Case> cases = {
      {[&] { return ProxyPropUint32(&client_, "Count").Set(0, 7); }, "Count",
       bus::Variant::Uint32(7)},
      {[&] { return ProxyPropString(&client_, "Name").Set(0, "bye"); }, "Name",
       bus::Variant::String("bye")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].property);
    ASSERT_TRUE(cases[i].set());
    auto sets = service_.Sets();
    // One write must give exactly one Set: one record after the first case, two after the second.
    ASSERT_EQ(sets.size(), i + 1);
    const bus::Message& set = sets.back();
    EXPECT_EQ(set.signature, "ssv");
    ASSERT_EQ(set.body.size(), 3u);
    EXPECT_EQ(set.body[0], bus::Variant::String(kInterface));
    EXPECT_EQ(set.body[1], bus::Variant::String(cases[i].property));
    // The value has to arrive as a variant around the typed value, as the "v" in "ssv" says, so
    // the expected value is boxed as well.
    EXPECT_EQ(set.body[2], bus::Variant::Boxed(cases[i].want));
  }
}

TEST_F(ProxyTest, CallsToAbsentServiceFail) {
  TestClient absent;
  absent.Attach(bus_.Connect(), "com.example.Nobody", kPath);
  std::string dest = "untouched";
  EXPECT_FALSE(absent.GetRemoteProperty(0, kInterface, "Name", dest));
  EXPECT_EQ(dest, "untouched");
  EXPECT_FALSE(absent.SetRemoteProperty(0, kInterface, "Name", std::string("x")));
}

// The one-statement call: typed results as a value, a tuple or nothing, and every failure (an
// error reply, arguments or results of other types) as the error value.
TEST_F(ProxyTest, CallMethodGivesTypedResultsOrTheError) {
  // The template arguments name the expected results: two give a tuple, one gives the plain value,
  // and none means that the reply must be empty.
  bus::Result<std::tuple<std::string, uint32_t>> echo = client_.CallMethod<std::string, uint32_t>(
      {.flags = bus::kFlagNoAutoStart}, kInterface, "Echo", std::string("ping"));
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  EXPECT_EQ(std::get<0>(*echo), "ping");
  EXPECT_TRUE(std::get<1>(*echo) & bus::kFlagNoAutoStart) << "flags reach the bus";

  // This form takes no options. The literal goes out as a string, and its four characters give the
  // answer 4.
  bus::Result<uint32_t> length = client_.CallMethod<uint32_t>(kInterface, "Length", "four");
  ASSERT_TRUE(length.ok()) << length.error().text();
  EXPECT_EQ(*length, 4u);
  EXPECT_TRUE(client_.CallMethod(kInterface, "Nothing"));

  // The calls are made while this array is built, and each entry keeps the error alone; the loop
  // below merely compares.
  struct Case {
    std::string name;
    bus::Error err;
    std::string wantBusName;  // empty: a local error
    std::string wantText;
  } cases[] = {
      {"error reply", client_.CallMethod(kInterface, "Refuse").error(), kRefused, "not today"},
      {"unknown method", client_.CallMethod(kInterface, "Missing").error(),
       bus::kErrorUnknownMethod, ""},
      {"argument of another type",
       client_.CallMethod<uint32_t>(kInterface, "Length", int32_t{4}).error(),
       bus::kErrorInvalidArgs, ""},
      {"result of another type", client_.CallMethod<int32_t>(kInterface, "Length", "four").error(),
       "", "cannot store a value of type \"u\" into \"i\""},
      {"fewer results than asked",
       client_.CallMethod<std::string, uint32_t, bool>(kInterface, "Echo", "x").error(), "",
       "got 2 values, want 3"},
      {"results where none are asked", client_.CallMethod(kInterface, "Length", "x").error(), "",
       "got 1 values, want 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error found on the caller's side has no bus name, so it is compared as an empty one.
    EXPECT_EQ(c.err.received() ? c.err.name() : "", c.wantBusName);
    // Where wantText is empty the text is left unchecked, since this test's service does not write
    // it.
    if (!c.wantText.empty()) {
      EXPECT_EQ(c.err.text(), c.wantText);
    }
  }
}

// A call whose reply does not come in time, and one to a name nobody owns, end with the bus's
// errors as values, whether the call or its proxy sets the time limit. Margin: the server holds
// the reply for a minute, the caller waits 200 ms.
TEST_F(ProxyTest, CallMethodWithoutReplyEndsWithTheError) {
  using namespace std::chrono_literals;
  bus::Result<void> late = client_.CallMethod({.timeout = 200ms}, kInterface, "Hold");
  ASSERT_FALSE(late.has_value());
  // Running out of time also counts as a received error and carries the bus's own NoReply name, so
  // callers can treat it like an error reply.
  ASSERT_TRUE(late.error().received());
  EXPECT_EQ(late.error().name(), bus::kErrorNoReply);

  // The proxy's own time limit bounds the calls that set none, those of the start form too.
  client_.SetCallTimeout(200ms);
  bus::Result<void> bounded = client_.CallMethod(kInterface, "Hold");
  ASSERT_TRUE(!bounded.has_value() && bounded.error().received());
  EXPECT_EQ(bounded.error().name(), bus::kErrorNoReply);
  auto done = proxy::MakeCallQueue();
  client_.StartCall(std::string(kInterface) + ".Hold", 0, done);
  // The 30 s bound the test rather than the call. If the proxy's limit did not reach started
  // calls, Hold would still be waiting at that point, and the next line would fail instead of
  // accepting a late reply.
  std::optional<proxy::PendingCall> started = done->PopFor(30s);
  ASSERT_TRUE(started.has_value());
  const bus::Result<void>& outcome = (*started)->outcome;
  ASSERT_TRUE(!outcome.has_value() && outcome.error().received());
  EXPECT_EQ(outcome.error().name(), bus::kErrorNoReply);
  client_.SetCallTimeout(0us);

  TestClient absent;
  absent.Attach(bus_.Connect(), "com.example.Nobody", kPath);
  // With no owner for the name, the error comes from the bus itself and arrives as a reply.
  bus::Result<uint32_t> nobody = absent.CallMethod<uint32_t>(kInterface, "Length", "x");
  ASSERT_FALSE(nobody.ok());
  ASSERT_TRUE(nobody.error().received());
  EXPECT_EQ(nobody.error().name(), "org.freedesktop.DBus.Error.ServiceUnknown");
}

TEST_F(ProxyTest, GetRemotePropertyInOneStatement) {
  bus::Result<std::string> name = client_.GetRemoteProperty<std::string>(kInterface, "Name");
  ASSERT_TRUE(name.ok()) << name.error().text();
  EXPECT_EQ(*name, "hello");
  bus::Result<uint32_t> count = client_.GetRemoteProperty<uint32_t>(kInterface, "Count");
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 5u);
  // Asking for a Variant accepts a property of any type and keeps the type it was sent with.
  bus::Result<bus::Variant> raw = client_.GetRemoteProperty<bus::Variant>(kInterface, "Count");
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  EXPECT_EQ(*raw, bus::Variant::Uint32(5));

  // The service answers this read properly; it fails on the caller's side, when the string ("s")
  // does not fit into a uint32 ("u").
  bus::Result<uint32_t> wrongType = client_.GetRemoteProperty<uint32_t>(kInterface, "Name");
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().text(), "cannot store a value of type \"s\" into \"u\"");
  bus::Result<bool> absent = client_.GetRemoteProperty<bool>(kInterface, "Absent");
  ASSERT_FALSE(absent.ok());
  ASSERT_TRUE(absent.error().received());
  EXPECT_EQ(absent.error().name(), kUnknownProperty);
}

}  // namespace
}  // namespace hardenix::proxy
