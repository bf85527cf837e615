// SPDX-License-Identifier: LGPL-2.1-or-later
// The code hardenix-xml2cpp generates from gadget.xml, compiled and used on a private bus: a
// server derived from the generated base, exported, and called through the generated client.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "hardenix/dbusutil/service.h"
#include "tests/proxy/gadget.h"
#include "tests/proxy/test_bus.h"

namespace gadget {
using namespace hardenix;

namespace {

// Runs a generated server base and its generated client against each other over a real bus. The
// fixture exports one Gadget at kPath and points a GadgetProxy, on a connection of its own, at the
// exporting connection's unique name, so a client call crosses the bus and ends in a Gadget
// handler. Signals go the other way, from an Emit call on the gadget through the service to a
// callback registered on the client. Tests also look at the gadget directly, which is why its
// label is kept under a mutex and its reset count is atomic.
constexpr char kPath[] = "/com/example/Gadget";

// The handlers: what a program writes once the declarations are generated.
class Gadget final : public GadgetServer {
 public:
  bus::Result<std::tuple<std::vector<std::string>, uint32_t>> Split(bus::Sender,
                                                                    const std::string& text,
                                                                    uint8_t separator) override {
    // The error text travels back to the caller as the failure of its call;
    // AHandlersErrorIsTheCallsError compares it word for word.
    if (separator == 0) return bus::Error::Failed("no separator");
    // Starting with one empty part makes the count one more than the number of separators:
    // "a,b,,c" has three commas and gives four parts, the third empty. An empty text gives one
    // empty part.
    std::vector<std::string> parts(1);
    for (char c : text) {
      // Where char is signed, a byte of 128 or more would be negative and could not equal the
      // unsigned separator without the cast.
      if (static_cast<uint8_t>(c) == separator) {
        parts.emplace_back();
      } else {
        parts.back() += c;
      }
    }
    return std::tuple(parts, static_cast<uint32_t>(parts.size()));
  }
  bus::Result<std::tuple<std::tuple<std::string, int64_t>, bus::ObjectPath>> Describe(
      bus::Sender, const std::string& class_,
      const std::map<std::string, bus::Variant>& sender_) override {
    // The number of map entries stands in for the map, so two entries give 2 whatever their values
    // are.
    return std::tuple(std::tuple(class_, static_cast<int64_t>(sender_.size())),
                      bus::ObjectPath{kPath});
  }
  bus::Result<void> Reset(bus::Sender) override {
    ++resets;
    return {};
  }
  bus::Result<std::string> Caller(bus::Sender sender) override { return sender.name; }
  uint64_t Serial() const override { return 7; }
  std::string Label() const override {
    std::lock_guard lock(mu_);
    return label_;
  }
  void SetLabel(std::string value) override {
    std::lock_guard lock(mu_);
    label_ = std::move(value);
  }

  std::atomic<int> resets = 0;

 private:
  // Mutable because Label is const and still has to lock.
  mutable std::mutex mu_;
  std::string label_ = "first";
};

class GeneratedTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the bus, both connections and the gadget exist
  // before the body exports the gadget.
  GeneratedTest()
      : serverConn_(bus_.Connect()),
        service_(dbusutil::Service::Create(serverConn_)),
        client_(bus_.Connect(), serverConn_->UniqueName(), kPath) {
    EXPECT_TRUE(service_->Export(kPath, {&gadget_}));
  }
  // The service was given a plain pointer to gadget_, and gadget_ is destroyed before service_.
  // The export therefore has to end here, while both still exist.
  ~GeneratedTest() override { (void)service_->StopExport(&gadget_); }

  proxy::testing::TestBus bus_;
  std::shared_ptr<bus::Connection> serverConn_;
  std::shared_ptr<dbusutil::Service> service_;
  Gadget gadget_;
  GadgetProxy client_;
};

TEST_F(GeneratedTest, MethodsCarryTheirTypesBothWays) {
  auto split = client_.Split("a,b,,c", ',');
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(*split, std::tuple(std::vector<std::string>{"a", "b", "", "c"}, 4u));

  auto described =
      client_.Describe("tool", {{"x", bus::Variant::Int32(1)}, {"y", bus::Variant::Bool(true)}});
  ASSERT_TRUE(described) << described.error().text();
  EXPECT_EQ(std::get<0>(*described), std::tuple(std::string("tool"), int64_t{2}));
  EXPECT_EQ(std::get<1>(*described), bus::ObjectPath{kPath});

  ASSERT_TRUE(client_.Reset());
  EXPECT_EQ(gadget_.resets.load(), 1);
  auto caller = client_.Caller();
  ASSERT_TRUE(caller);
  EXPECT_NE(*caller, serverConn_->UniqueName());
  // rfind with position 0 can match at the start alone, so this is a prefix test: unique bus names
  // begin with a colon.
  EXPECT_EQ(caller->rfind(":", 0), 0u) << *caller;
}

TEST_F(GeneratedTest, AHandlersErrorIsTheCallsError) {
  auto split = client_.Split("a,b", 0);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().text(), "no separator");
}

TEST_F(GeneratedTest, PropertiesAreReadAndWritten) {
  auto serial = client_.Serial();
  ASSERT_TRUE(serial) << serial.error().text();
  EXPECT_EQ(*serial, 7u);
  // The first pass skips the write and reads the initial label; the second writes "second" and
  // then checks it both in the gadget and through the client.
  for (const std::string label : {"first", "second"}) {
    if (label != gadget_.Label()) ASSERT_TRUE(client_.SetLabel(label));
    EXPECT_EQ(gadget_.Label(), label);
    auto read = client_.Label();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, label);
  }
}

TEST_F(GeneratedTest, SignalsGoFromEmitToTheTypedHandler) {
  proxy::testing::Events events;
  auto moved = client_.OnMoved([&events](std::tuple<int32_t, int32_t> from,
                                         std::tuple<int32_t, int32_t> to) {
    events.Add(std::to_string(std::get<0>(from)) + "," + std::to_string(std::get<1>(from)) +
               " -> " + std::to_string(std::get<0>(to)) + "," + std::to_string(std::get<1>(to)));
  });
  ASSERT_TRUE(moved) << moved.error().text();
  auto emitted = gadget_.EmitMoved(*service_, {1, 2}, {-3, 4});
  ASSERT_TRUE(emitted) << emitted.error().text();
  // Until waits for the named event and returns those recorded before it, so an empty vector means
  // that this one came first.
  EXPECT_EQ(events.Until("1,2 -> -3,4"), std::vector<std::string>{});
}

TEST_F(GeneratedTest, ASignalWithoutArgumentsReachesItsHandler) {
  proxy::testing::Events events;
  auto cleared = client_.OnCleared([&events] { events.Add("cleared"); });
  ASSERT_TRUE(cleared) << cleared.error().text();
  // A Moved is not a Cleared: only the second signal reaches the handler.
  ASSERT_TRUE(gadget_.EmitMoved(*service_, {0, 0}, {0, 1}));
  auto emitted = gadget_.EmitCleared(*service_);
  ASSERT_TRUE(emitted) << emitted.error().text();
  EXPECT_EQ(events.Until("cleared"), std::vector<std::string>{});
  EXPECT_EQ(cleared->Dropped(), 0u);
}

// The server base declares the document's names, also those that are C++ keywords, and the
// object's introspection shows them.
TEST_F(GeneratedTest, IntrospectionNamesTheDocumentsArguments) {
  proxy::ObjectProxy introspectable(bus_.Connect(), serverConn_->UniqueName(), kPath);
  auto xml =
      introspectable.CallMethod<std::string>("org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(xml) << xml.error().text();
  // The raw strings need a delimiter of their own, since a text such as type="(sx)" contains the
  // two characters that would end a plain raw string.
  for (const std::string arg :
       {R"x(name="class" type="s" direction="in")x",
        R"x(name="sender" type="a{sv}" direction="in")x",
        R"x(name="summary" type="(sx)" direction="out")x", R"x(name="from" type="(ii)")x",
        R"x(<signal name="Cleared"></signal>)x"}) {
    EXPECT_NE(xml->find(arg), std::string::npos) << arg << " in " << *xml;
  }
  EXPECT_NE(xml->find(R"x(<property name="Label" type="s" access="readwrite")x"), std::string::npos)
      << *xml;
}

}  // namespace
}  // namespace gadget
