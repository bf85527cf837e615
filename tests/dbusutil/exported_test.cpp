// SPDX-License-Identifier: LGPL-2.1-or-later
// Objects exported without a class of their own, on a real bus: calls, error replies,
// signals, properties, the introspection document next to a class-based implementer's,
// declaration errors as values, withdrawal, and a type of the program's own mapped by its
// Traits alone.
#include "hardenix/dbusutil/exported.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "dbusutil/introspectable.h"
#include "dbusutil/properties.h"
#include "dbusutil/service_state.h"
#include "hardenix/bus/queue.h"
#include "tests/dbusutil/test_bus.h"
#include "tests/support/celsius.h"

namespace hardenix::dbusutil {
namespace {

using namespace std::chrono_literals;
using bus::Variant;
using support::Celsius;

// Shared by the lambda-based and the class-based counter, so that their introspection documents
// can be compared as whole strings.
constexpr char kPath[] = "/org/example/Counter";
constexpr char kInterface[] = "org.example.Counter";

// What the compiler checks: In and Out name every argument of a handler.
template <class F, class... Names>
concept Declarable = requires(ExportedObject& object, F handler, Names... names) {
  // Checked for validity without being run. A wrong number of names makes the concept false
  // instead of stopping the build, which is what lets the negative assertions below be written.
  object.Method("M", handler, names...);
};
using TakesOneInt = decltype([](int32_t) {});
using ReturnsOneInt = decltype([] { return int32_t{1}; });
using MayFail = decltype([](int32_t) { return bus::Result<int32_t>(0); });
// The handler takes one argument, so one input name fits; two names, or no In at all, are rejected
// at compile time.
static_assert(Declarable<TakesOneInt, In<1>>);
static_assert(!Declarable<TakesOneInt, In<2>>);
static_assert(!Declarable<TakesOneInt>);
static_assert(Declarable<ReturnsOneInt, Out<1>>);
// Out<0> leaves the returned int without a name, so a result has to be named just as an argument
// does.
static_assert(!Declarable<ReturnsOneInt, In<0>, Out<0>>);
// A bus::Result<int32_t> counts as one output, the int; its error side needs no name.
static_assert(Declarable<MayFail, In<1>, Out<1>>);
static_assert(!Declarable<MayFail, In<1>, Out<2>>);
// A type mapped by its Traits alone is mapped, and so are the containers of it.
static_assert(BusMapped<Celsius>);
static_assert(BusMapped<std::map<std::string, std::vector<Celsius>>>);
static_assert(BusMapped<std::tuple<Celsius, int32_t>>);

// The Counter as a class derived from Implementer, declared like the object of CounterTest.
// Its handlers take the same result forms as lambdas do.
class ClassCounter : public Implementer {
 public:
  // Returns its argument without counting: the class is there for its declarations, and its
  // results need not match those of CounterTest.
  bus::Result<int32_t> Increment(int32_t by) { return by; }
  // Registered on the bus as "Describe". That C++ name is already taken here by the override that
  // returns the TypeInfo.
  std::string Format(std::string prefix, bool loud) { return prefix + (loud ? "!" : ""); }
  void Reset() {}
  int32_t Value() const { return 0; }
  std::string Label() const { return ""; }
  void SetLabel(std::string) {}

  std::string GetInterfaceName() const override { return kInterface; }
  const TypeInfo& Describe() const override {
    // Built once, on the first call, and shared by all instances, so the returned reference stays
    // valid. Keep these declarations in step with CounterTest::SetUp, because the introspection
    // test requires both documents to be equal.
    static const TypeInfo info =
        TypeInfo::Of<ClassCounter>()
            .Method("Increment", &ClassCounter::Increment, In{"by"}, Out{"value"})
            .Method("Describe", &ClassCounter::Format, In{"prefix", "loud"}, Out{"text"})
            .Method("Reset", &ClassCounter::Reset)
            .Signal<int32_t>("Incremented", {"value"})
            .Signal<std::string, int32_t>("Renamed", {"name", "serial"})
            .Property("Value", &ClassCounter::Value)
            .Property("Label", &ClassCounter::Label, &ClassCounter::SetLabel);
    return info;
  }
};

// SetUp declares the counter but leaves the export to each test, so that tests can also look at
// the object before it is exported.
class CounterTest : public testing::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    counter_
        .Method(
            "Increment",
            [this](int32_t by) {
              // The new total is taken once from the atomic addition, so the signal and the reply
              // carry the same number even if another call changes count_ in between. With count_
              // at 5 and by at -2, both carry 3.
              int32_t value = count_ += by;
              (void)counter_.Emit("Incremented", value);
              return value;
            },
            In{"by"}, Out{"value"})
        .Method(
            "Describe",
            [](bus::Sender sender, std::string prefix, bool loud) {
              // The sender is supplied by the framework and is no argument of the call: In names
              // the other two parameters alone. The suffix shows that the handler was given a
              // caller's name.
              return prefix + (loud ? "!" : "") + (sender.name.empty() ? "" : " from caller");
            },
            In{"prefix", "loud"}, Out{"text"})
        .Method("Reset",
                [this]() -> bus::Result<void> {
                  // Resetting a counter that is at zero fails with an error name of its own, which
                  // the caller receives unchanged along with the message.
                  if (count_ == 0) {
                    return bus::Error::Named("org.example.Counter.Error.AtZero", "at zero");
                  }
                  count_ = 0;
                  return {};
                })
        .Signal<int32_t>("Incremented", {"value"})
        .Signal<std::string, int32_t>("Renamed", {"name", "serial"})
        .Property("Value", [this] { return count_.load(); })
        .Property(
            "Label", [this] { return label_; },
            [this](const std::string& label) { label_ = label; },
            labelMu_);  // held around both
  }

  // Calls the counter's own interface unless iface says otherwise; the property tests pass
  // kInterfaceProperties to reach Get, GetAll and Set at the same path.
  bus::Result<bus::Message> CallCounter(const std::string& member, std::vector<Variant> args = {},
                                        const std::string& iface = kInterface) {
    return Call(kPath, iface, member, std::move(args));
  }

  // Atomic because handlers run on the connection's threads while the tests also read and set it
  // directly.
  std::atomic<int32_t> count_ = 0;
  // Handed to the Label property, which holds it around getter and setter. A test that reads
  // label_ itself must lock it too.
  std::shared_mutex labelMu_;
  std::string label_ = "start";
  // Members are destroyed in reverse order, so this one goes first and withdraws the object while
  // the count, the mutex and the label still exist.
  ExportedObject counter_{kPath, kInterface};  // after what its handlers use
};

// The cases share one counter and depend on their order: Reset fails at 0, then 0 + 5 = 5, 5 - 2 =
// 3, Reset succeeds, and 0 + 1 = 1. The last three cases are refused and leave the count at 1.
TEST_F(CounterTest, MethodCallsAnswerWithResultsOrErrors) {
  ASSERT_TRUE(service_->Export(counter_));
  struct Case {
    std::string member;
    std::vector<Variant> args;
    std::vector<Variant> want;   // the reply body when no error is wanted
    std::string wantError = "";  // the D-Bus error name
  };
  const Case cases[] = {
      {"Reset", {}, {}, "org.example.Counter.Error.AtZero"},
      {"Increment", {Variant::Int32(5)}, {Variant::Int32(5)}},
      {"Increment", {Variant::Int32(-2)}, {Variant::Int32(3)}},
      {"Describe",
       {Variant::String("hi"), Variant::Bool(true)},
       {Variant::String("hi! from caller")}},
      {"Reset", {}, {}},
      {"Increment", {Variant::Int32(1)}, {Variant::Int32(1)}},  // after the reset
      {"Increment", {Variant::String("5")}, {}, bus::kErrorInvalidArgs},
      {"Increment", {}, {}, bus::kErrorInvalidArgs},
      {"Missing", {}, {}, bus::kErrorUnknownMethod},
  };
  for (const auto& c : cases) {
    auto reply = CallCounter(c.member, c.args);
    EXPECT_EQ(ErrorName(reply), c.wantError) << c.member;
    // EXPECT_EQ does not end the test, so the reply is checked again before its body is read; a
    // failed call has no body to look at.
    if (reply && c.wantError.empty()) {
      EXPECT_EQ(reply->body, c.want) << c.member;
    }
  }
  // The table left the count at 1. Setting it back makes Reset fail once more, this time to check
  // the message and not just the error name.
  count_ = 0;
  auto atZero = CallCounter("Reset");
  ASSERT_FALSE(atZero);
  EXPECT_EQ(atZero.error().text(), "at zero");  // the error reply's message
}

TEST_F(CounterTest, HandlersEmitDeclaredSignalsThatClientsReceive) {
  // Called before the first emit so that no signal can be missed.
  ReceiveServiceSignals();
  // Emitting from an object that is not exported is reported as an error value, even for a
  // declared signal with the right argument.
  EXPECT_EQ(Text(counter_.Emit("Incremented", int32_t{1})), "object is not exported");
  ASSERT_TRUE(service_->Export(counter_));
  ASSERT_TRUE(CallCounter("Increment", {Variant::Int32(7)}));
  auto m = NextServiceSignal();
  EXPECT_EQ(m.path, kPath);
  EXPECT_EQ(m.interface, kInterface);
  EXPECT_EQ(m.member, "Incremented");
  EXPECT_EQ(m.body, std::vector<Variant>{Variant::Int32(7)});

  // The declaration checks every emit; nothing is sent when it fails.
  EXPECT_EQ(Text(counter_.Emit("Incremented", std::string("7"))), "signal arg[0] type not match");
  // Renamed is declared with a string and an int32, so a single argument fails on the count before
  // any question of types.
  EXPECT_EQ(Text(counter_.Emit("Renamed", std::string("x"))), "signal args length not equal");
  EXPECT_EQ(Text(counter_.Emit("Missing")), "not found signal");
  ASSERT_TRUE(counter_.Emit("Renamed", std::string("x"), int32_t{2}));
  m = NextServiceSignal();
  EXPECT_EQ(m.member, "Renamed");
  // The signature tells this signal from the refused Renamed above, which had the string alone.
  // Had any of the three refused emits been sent, it would have arrived here first.
  EXPECT_EQ(m.signature, "si");
  EXPECT_FALSE(serviceSignals_.TryPop()) << "an extra signal arrived";
}

TEST_F(CounterTest, PropertiesAreReadWrittenAndAnnounced) {
  ASSERT_TRUE(service_->Export(counter_));
  // The getter reads count_ at the time of the call, so a direct write shows in the next Get
  // without any announcement.
  count_ = 4;
  auto value = CallCounter("Get", {Variant::String(kInterface), Variant::String("Value")},
                           kInterfaceProperties);
  ASSERT_TRUE(value) << value.error().text();
  // Get answers with a variant that holds the value, hence the Boxed around the int32.
  EXPECT_EQ(value->body, std::vector<Variant>{Variant::Boxed(Variant::Int32(4))});

  auto all = CallCounter("GetAll", {Variant::String(kInterface)}, kInterfaceProperties);
  ASSERT_TRUE(all) << all.error().text();
  std::map<std::string, Variant> want = {{"Label", Variant::String("start")},
                                         {"Value", Variant::Int32(4)}};
  EXPECT_EQ(all->body, std::vector<Variant>{bus::ToVariant(want)});

  // Collected from before the first Set, so that a signal sent by a refused Set would be seen as
  // well.
  ReceiveServiceSignals();
  struct Case {
    std::string name;
    Variant value;
    std::string wantError;
  };
  // Two refusals with different error names, then a success: Value has no setter, and Label does
  // not accept an int32.
  const Case cases[] = {
      {"Value", Variant::Int32(9), bus::kErrorFailed},  // read-only: no setter
      {"Label", Variant::Int32(9), kErrorPropertyInvalidArg},
      {"Label", Variant::String("renamed"), ""},
  };
  for (const auto& c : cases) {
    auto set = CallCounter(
        "Set", {Variant::String(kInterface), Variant::String(c.name), Variant::Boxed(c.value)},
        kInterfaceProperties);
    EXPECT_EQ(ErrorName(set), c.wantError) << c.name;
  }
  {
    // The setter ran on another thread under this mutex; a shared lock is enough for reading.
    std::shared_lock lock(labelMu_);
    EXPECT_EQ(label_, "renamed");
  }
  // The first signal to arrive must be the one for "renamed", which shows that the two refused
  // Sets announced nothing. Its body holds the interface, the changed values and an empty list of
  // invalidated names.
  auto changed = NextServiceSignal();
  EXPECT_EQ(changed.member, "PropertiesChanged");
  EXPECT_EQ(changed.path, kPath);
  EXPECT_EQ(changed.body, (std::vector<Variant>{Variant::String(kInterface),
                                                bus::ToVariant(std::map<std::string, Variant>{
                                                    {"Label", Variant::String("renamed")}}),
                                                bus::ToVariant(std::vector<std::string>{})}));
}

TEST_F(CounterTest, IntrospectionIsTheClassBasedImplementersDocument) {
  ASSERT_TRUE(service_->Export(counter_));
  // The class on a service of its own: a service describes an interface name once.
  auto classConn = Open();
  auto classService = Service::Create(classConn);
  ClassCounter classCounter;
  // The same path is free here because the object sits on another connection with its own unique
  // name.
  ASSERT_TRUE(classService->Export(kPath, {&classCounter}));

  // Takes the server as a parameter so that both documents are fetched by the same client with the
  // same call.
  auto introspect = [this](const std::shared_ptr<bus::Connection>& server) {
    auto reply = client_->Call(
        {server->UniqueName(), kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}});
    EXPECT_TRUE(reply) << reply.error().text();
    // A failed call yields "" and has already been recorded as a failure by the check above, so
    // two failures cannot pass as equal documents.
    return reply && !reply->body.empty() ? *reply->body[0].get<std::string>() : "";
  };
  std::string document = introspect(serverConn_);
  // The whole text is compared, so names, types and order must agree. The lambda's extra Sender
  // parameter must leave no trace in it.
  EXPECT_EQ(document, introspect(classConn));
  // Calls the class-based object: the reply is "hi!" without " from caller", because Format takes
  // no sender.
  auto formatted = client_->Call({classConn->UniqueName(),
                                  kPath,
                                  kInterface,
                                  "Describe",
                                  {Variant::String("hi"), Variant::Bool(true)}});
  ASSERT_TRUE(formatted) << formatted.error().text();
  EXPECT_EQ(formatted->body, std::vector<Variant>{Variant::String("hi!")});
  EXPECT_TRUE(client_->Call({classConn->UniqueName(), kPath, kInterface, "Reset", {}}));
  // Equality alone would also hold for two documents lacking the same parts, so the expected
  // elements are looked for as well.
  for (const char* part :
       {R"(<method name="Describe">)", R"(<arg name="loud" type="b" direction="in">)",
        R"(<arg name="text" type="s" direction="out">)",
        R"(<signal name="Renamed"><arg name="name" type="s">)",
        R"(<property name="Label" type="s" access="readwrite">)",
        R"(<property name="Value" type="i" access="read">)"}) {
    EXPECT_NE(document.find(part), std::string::npos) << part << " not in\n" << document;
  }
}

// Declaring calls return the object for chaining and cannot report a failure themselves. The
// object keeps the error until Export returns it.
TEST_F(CounterTest, DeclarationErrorsComeBackFromExport) {
  auto accept = [] { return int32_t{0}; };
  struct Case {
    std::string path;
    std::string iface;
    // Applied to a fresh object for each case, so an error from one case cannot carry over into
    // the next.
    std::function<void(ExportedObject&)> declare;
    std::string want;
  };
  const std::string path = "/declared";
  const std::string iface = "org.example.Declared";
  const Case cases[] = {
      {"/declared/", iface, [](ExportedObject&) {}, "invalid object path '/declared/'"},
      {path, "Declared", [](ExportedObject&) {}, "invalid interface name 'Declared'"},
      {path, iface, [&](ExportedObject& o) { o.Method("Get.Value", accept, Out{"v"}); },
       "invalid method name 'Get.Value'"},
      {path, iface,
       [&](ExportedObject& o) {
         // The name alone makes it a duplicate; the different output names do not make it an
         // overload.
         o.Method("Get", accept, Out{"v"}).Method("Get", accept, Out{"w"});
       },
       "method Get is declared twice"},
      {path, iface,
       [](ExportedObject& o) { o.Signal<int32_t>("Went", {"v"}).Signal<bool>("Went", {"b"}); },
       "signal Went is declared twice"},
      {path, iface, [&](ExportedObject& o) { o.Property("Size", accept).Property("Size", accept); },
       "property Size is declared twice"},
      {path, iface,  // the first error is the one reported
       [&](ExportedObject& o) { o.Property("", accept).Method("9", accept, Out{"v"}); },
       "invalid property name ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Construction accepts an invalid path or interface name without complaint; that error too
    // waits for Export.
    ExportedObject object(c.path, c.iface);
    c.declare(object);
    EXPECT_EQ(Text(service_->Export(object)), c.want);
    EXPECT_FALSE(object.IsExported());
    // A refused export must leave nothing behind. Most cases reuse the path "/declared", where a
    // leftover object would make the later exports fail for another reason.
    EXPECT_EQ(StateOf(*service_).ObjectAt(c.path), nullptr);
  }
}

TEST_F(CounterTest, ExportingTwiceOrOverAnotherObjectIsAnError) {
  ASSERT_TRUE(service_->Export(counter_));
  EXPECT_EQ(Text(service_->Export(counter_)), "object /org/example/Counter is exported already");

  // The path alone decides this conflict: a different interface name does not let a second
  // exported object share it.
  ExportedObject samePath(kPath, "org.example.Other");
  EXPECT_EQ(Text(service_->Export(samePath)), "another object is exported at /org/example/Counter");

  // The interface the service already describes, declared otherwise: one property less.
  ExportedObject otherwise("/second", kInterface);
  // Declares Increment alone, exactly as the counter does. That is not enough: the declarations of
  // an interface must agree as a whole.
  otherwise.Method(
      "Increment", [](int32_t by) { return by; }, In{"by"}, Out{"value"});
  EXPECT_EQ(Text(service_->Export(otherwise)),
            "interface org.example.Counter is declared otherwise by an object exported before");
  EXPECT_FALSE(otherwise.IsExported());

  // The same declarations are fine at another path.
  ExportedObject twin("/twin", kInterface);
  // Just the declarations have to match. The handlers behave differently, Describe takes no sender
  // and Label has no mutex, and the export still succeeds.
  twin.Method(
          "Increment", [](int32_t by) { return by; }, In{"by"}, Out{"value"})
      .Method(
          "Describe", [](std::string p, bool) { return p; }, In{"prefix", "loud"}, Out{"text"})
      .Method("Reset", [] {})
      .Signal<int32_t>("Incremented", {"value"})
      .Signal<std::string, int32_t>("Renamed", {"name", "serial"})
      .Property("Value", [] { return int32_t{0}; })
      .Property(
          "Label", [] { return std::string(); }, [](std::string) {});
  EXPECT_TRUE(service_->Export(twin));
  auto reply = Call("/twin", kInterface, "Increment", {Variant::Int32(3)});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, std::vector<Variant>{Variant::Int32(3)});

  // Declaring while exported changes nothing the service serves, and is an error.
  twin.Method("Late", [] {});
  // The service goes on serving what was declared at export time, so the late method is unknown to
  // callers.
  EXPECT_EQ(ErrorName(Call("/twin", kInterface, "Late")), bus::kErrorUnknownMethod);
  // Withdrawing does not clear the error of the late declaration, so the object cannot be exported
  // again.
  ASSERT_TRUE(twin.Unexport());
  EXPECT_EQ(Text(service_->Export(twin)), "Late is declared while the object is exported");
}

TEST_F(CounterTest, UnexportWithdrawsTheObjectAndItCanComeBack) {
  EXPECT_EQ(Text(counter_.Unexport()), "object is not exported");
  ASSERT_TRUE(service_->Export(counter_));
  ASSERT_TRUE(CallCounter("Increment", {Variant::Int32(1)}));
  ASSERT_TRUE(counter_.Unexport());
  EXPECT_FALSE(counter_.IsExported());
  // With its sole object withdrawn, the path itself is unknown, so the error names the object and
  // not the method.
  EXPECT_EQ(ErrorName(CallCounter("Increment", {Variant::Int32(1)})), bus::kErrorUnknownObject);
  EXPECT_EQ(Text(counter_.Emit("Incremented", int32_t{1})), "object is not exported");

  ASSERT_TRUE(service_->Export(counter_));
  auto reply = CallCounter("Increment", {Variant::Int32(1)});
  ASSERT_TRUE(reply) << reply.error().text();
  // The count lives in the fixture and survives the withdrawal: 1 from the first export plus 1 now
  // gives 2. The call refused in between added nothing.
  EXPECT_EQ(reply->body, std::vector<Variant>{Variant::Int32(2)});

  {
    // Leaving this block destroys the object while it is exported, which must withdraw it just as
    // Unexport does.
    ExportedObject scoped("/scoped", "org.example.Scoped");
    scoped.Method("Ping", [] {});
    ASSERT_TRUE(service_->Export(scoped));
    EXPECT_TRUE(Call("/scoped", "org.example.Scoped", "Ping"));
  }
  EXPECT_EQ(ErrorName(Call("/scoped", "org.example.Scoped", "Ping")), bus::kErrorUnknownObject);
}

TEST_F(CounterTest, UnexportWaitsForRunningHandlers) {
  // The handler fulfils this promise when it starts and then blocks on the other one. A promise
  // can be fulfilled once, so Work may be called a single time in this test.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> handlerDone = false;
  ExportedObject slow("/slow", "org.example.Slow");
  slow.Method("Work", [&] {
    entered.set_value();
    released.wait();
    handlerDone = true;
  });
  ASSERT_TRUE(service_->Export(slow));
  // The call blocks until the handler returns, so it needs a thread of its own.
  auto call =
      std::async(std::launch::async, [this] { return Call("/slow", "org.example.Slow", "Work"); });
  // Makes sure the handler is running before Unexport begins; otherwise the withdrawal could come
  // first and the call would be refused.
  entered.get_future().wait();

  std::atomic<bool> withdrawn = false;
  std::thread withdraw([&] {
    EXPECT_TRUE(slow.Unexport());
    withdrawn = true;
  });
  // Margin: 200 ms for Unexport to return early if it did not wait; a slow machine can only
  // make this check pass when it should not, never fail when it should pass.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(withdrawn);
  release.set_value();
  withdraw.join();
  // Set before the handler returned and read after the join, so a false value here would mean that
  // Unexport did not wait.
  EXPECT_TRUE(handlerDone) << "Unexport returned while the handler ran";
  // The call that was running when the object was withdrawn still gets its normal reply.
  EXPECT_TRUE(call.get());
}

// Calls accepted while the object was exported but started after it was destroyed find its
// core alive (its gate, declarations and property table) and do not run its code.
TEST_F(CounterTest, CallsQueuedBeforeTheObjectIsDestroyedDoNotRunItsCode) {
  serverConn_->SetMaxWorkers(1);  // the blocked handler holds the only worker
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counted by both Later and the getter of Size, so a zero at the end covers the method call and
  // the property read.
  std::atomic<int> laterRuns = 0;
  // On the heap so that the test can destroy it at a chosen moment, while calls to it are still
  // waiting.
  auto slow = std::make_unique<ExportedObject>("/slow", "org.example.Slow");
  slow->Method("Work",
               [&] {
                 entered.set_value();
                 released.wait();
               })
      .Method("Later", [&] { ++laterRuns; })
      .Property("Size", [&] { return ++laterRuns; });
  ASSERT_TRUE(service_->Export(*slow));
  auto first =
      std::async(std::launch::async, [&] { return Call("/slow", "org.example.Slow", "Work"); });
  entered.get_future().wait();
  auto later =
      std::async(std::launch::async, [&] { return Call("/slow", "org.example.Slow", "Later"); });
  auto get = std::async(std::launch::async, [&] {
    return Call("/slow", kInterfaceProperties, "Get",
                {Variant::String("org.example.Slow"), Variant::String("Size")});
  });
  // Waits up to 3000 × 10 ms = 30 s until three calls are accepted: Work, which is running, and
  // Later and Get, which wait for the single worker.
  for (int i = 0; i < 3000 && serverConn_->CallsInFlight() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(serverConn_->CallsInFlight(), 3u) << "the later calls were not queued";

  // On its own thread because the destructor waits for Work, which this thread has yet to release.
  std::thread destroy([&] { slow.reset(); });
  // The object disappears from the service while its destructor is still waiting, so this can be
  // observed before Work ends.
  for (int i = 0; i < 3000 && StateOf(*service_).ObjectAt("/slow"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Withdrawn from the bus; the gate closes right after. Margin: 100 ms for that step, which
  // takes microseconds, before Work ends and the worker takes the next call.
  std::this_thread::sleep_for(100ms);
  release.set_value();
  destroy.join();
  EXPECT_TRUE(first.get());
  auto laterReply = later.get();
  EXPECT_EQ(ErrorName(laterReply), bus::kErrorUnknownObject);
  if (!laterReply) {
    EXPECT_EQ(laterReply.error().text(), "The object is no longer exported.");
  }
  // The late property read is refused as well, but under a different error name than the late
  // method call.
  EXPECT_EQ(ErrorName(get.get()), bus::kErrorFailed);
  EXPECT_EQ(laterRuns, 0);
}

// Unexport waits for running handlers, so one called from inside a handler must not wait for that
// handler itself, or the call would hang.
TEST_F(CounterTest, AHandlerMayWithdrawItsOwnObject) {
  ExportedObject retiring("/retiring", "org.example.Retiring");
  retiring.Method("Retire", [&]() -> bus::Result<void> {
    // Gives a failure of Unexport a D-Bus error name; success passes through unchanged.
    return retiring.Unexport().transform_error(
        [](const bus::Error& e) { return bus::Error::Named(bus::kErrorFailed, e.text()); });
  });
  ASSERT_TRUE(service_->Export(retiring));
  // The reply still reaches the caller although the object was withdrawn before the handler
  // returned.
  auto reply = Call("/retiring", "org.example.Retiring", "Retire");
  EXPECT_TRUE(reply) << reply.error().text();
  EXPECT_FALSE(retiring.IsExported());
  EXPECT_EQ(ErrorName(Call("/retiring", "org.example.Retiring", "Retire")),
            bus::kErrorUnknownObject);
}

// A thermostat whose property, method arguments and results are of the program's own type.
class OwnTypeTest : public testing::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    thermostat_
        .Method(
            "Warm", [](Celsius from, double by) { return Celsius{from.degrees + by}; },
            In{"from", "by"}, Out{"to"})
        .Method(
            "Readings",
            [] {
              return std::vector<Celsius>{{18.5}, {-3}};
            },
            Out{"readings"})
        .Property(
            "Target", [this] { return target_; }, [this](Celsius t) { target_ = t; }, targetMu_);
    // Exported here, unlike the counter, since these tests need it on the bus from the start. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(service_->Export(thermostat_));
  }

  bus::Result<bus::Message> CallThermostat(const std::string& member, std::vector<Variant> args,
                                           const std::string& iface = kThermostat) {
    return Call(kThermostatPath, iface, member, std::move(args));
  }

  static constexpr char kThermostatPath[] = "/org/example/Thermostat";
  static constexpr char kThermostat[] = "org.example.Thermostat";
  std::shared_mutex targetMu_;
  Celsius target_{21};
  // Last for the same reason as counter_: it must be withdrawn before the target and its mutex are
  // destroyed.
  ExportedObject thermostat_{kThermostatPath, kThermostat};
};

TEST_F(OwnTypeTest, TravelsAsMethodArgumentResultAndInAList) {
  struct Case {
    std::string member;
    std::vector<Variant> args;
    std::vector<Variant> want;  // the reply body when no error is wanted
    std::string wantError = "";
  };
  // A Celsius crosses the bus as a plain double: 20.5 + 1 gives 21.5. A string holding "20.5" is
  // refused, not parsed.
  const Case cases[] = {
      {"Warm", {Variant::Double(20.5), Variant::Double(1)}, {Variant::Double(21.5)}},
      {"Warm", {Variant::String("20.5"), Variant::Double(1)}, {}, bus::kErrorInvalidArgs},
      {"Readings", {}, {bus::ToVariant(std::vector<double>{18.5, -3})}},
  };
  for (const auto& c : cases) {
    auto reply = CallThermostat(c.member, c.args);
    EXPECT_EQ(ErrorName(reply), c.wantError) << c.member;
    if (reply && c.wantError.empty()) EXPECT_EQ(reply->body, c.want) << c.member;
  }
}

TEST_F(OwnTypeTest, IsAPropertyReadWrittenAndDescribedBySignature) {
  auto get = [this] {
    return CallThermostat("Get", {Variant::String(kThermostat), Variant::String("Target")},
                          kInterfaceProperties);
  };
  auto value = get();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->body, std::vector<Variant>{Variant::Boxed(Variant::Double(21))});

  auto set = [this](Variant v) {
    return CallThermostat(
        "Set", {Variant::String(kThermostat), Variant::String("Target"), Variant::Boxed(v)},
        kInterfaceProperties);
  };
  // The wrong type is refused with the property error, the same as for a property of a built-in
  // type.
  EXPECT_EQ(ErrorName(set(Variant::String("warm"))), kErrorPropertyInvalidArg);
  EXPECT_EQ(ErrorName(set(Variant::Double(23.5))), "");
  {
    std::shared_lock lock(targetMu_);
    EXPECT_EQ(target_.degrees, 23.5);
  }
  // Read again over the bus, so that the getter's conversion is checked as well as the stored
  // value.
  value = get();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->body, std::vector<Variant>{Variant::Boxed(Variant::Double(23.5))});

  auto document = CallThermostat("Introspect", {}, kInterfaceIntrospectable);
  ASSERT_TRUE(document) << document.error().text();
  const std::string xml = *document->body.at(0).get<std::string>();
  // The document shows the D-Bus types, "d" for a Celsius and "ad" for a list of them; the C++
  // type does not appear in these elements.
  for (const char* part : {R"(<property name="Target" type="d" access="readwrite">)",
                           R"(<arg name="from" type="d" direction="in">)",
                           R"(<arg name="to" type="d" direction="out">)",
                           R"(<arg name="readings" type="ad" direction="out">)"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << " not in\n" << xml;
  }
}

}  // namespace
}  // namespace hardenix::dbusutil
