// SPDX-License-Identifier: LGPL-2.1-or-later
// Emit, checked by a real subscriber on a second connection.
#include <gtest/gtest.h>

#include "dbusutil/service_state.h"
#include "hardenix/bus/queue.h"
#include "tests/dbusutil/test_bus.h"

namespace hardenix::dbtest {

// Exports nothing but two signals. Each nested struct describes one signal's arguments, and
// BusFields lists them in wire order, so Rang goes out as "sai": a string, then an array of int32.
class Bell : public dbusutil::Implementer {
 public:
  struct Receipt {
    bool result;
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("result", &Receipt::result));
    }
  };
  struct Rang {
    std::string who;
    std::vector<int32_t> times;
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("who", &Rang::who), bus::Field("times", &Rang::times));
    }
  };
  std::string GetInterfaceName() const override { return "test.Bell"; }
  // Hands out a reference, so the description is a function-local static: built on the first call
  // and shared by every Bell after that.
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Bell>().Signal<Receipt>("Receipt").Signal<Rang>("Rang");
    return info;
  }
};

}  // namespace hardenix::dbtest

namespace hardenix::dbusutil {
namespace {

using namespace std::chrono_literals;
using bus::Variant;

class EmitTest : public testing::BusTest {
 protected:
  // The base fixture must run first, because the subscription needs both connections open.
  // Subscribing here, before a test body emits, means no signal is missed.
  void SetUp() override {
    BusTest::SetUp();
    ReceiveServiceSignals();
  }

  // Emits a well-formed marker: the first signal to arrive after failed emits must be this one.
  void ExpectOnlyMarkerArrives() {
    // Signals from one connection arrive in the order they were sent, so anything a failed emit
    // had let out would be popped ahead of this marker. Bell must be exported by now, or this emit
    // fails as well.
    ASSERT_TRUE(service_->Emit(bell_, "Receipt", true));
    auto m = NextServiceSignal();
    EXPECT_EQ(m.member, "Receipt");
    EXPECT_EQ(m.body, std::vector<Variant>{Variant::Bool(true)});
    EXPECT_FALSE(serviceSignals_.TryPop()) << "an extra signal arrived";
  }

  dbtest::Bell bell_;
};

TEST_F(EmitTest, DeclaredSignalIsBroadcastFromTheObjectPath) {
  ASSERT_TRUE(service_->Export("/com/velmor/Bell", {&bell_}));
  ASSERT_TRUE(service_->Emit(bell_, "Receipt", true));
  auto m = NextServiceSignal();
  EXPECT_EQ(m.type, bus::MessageType::kSignal);
  EXPECT_EQ(m.path, "/com/velmor/Bell");
  EXPECT_EQ(m.interface, "test.Bell");
  EXPECT_EQ(m.member, "Receipt");
  EXPECT_EQ(m.signature, "b");
  // An empty destination is what makes the signal a broadcast rather than a message to one peer.
  EXPECT_EQ(m.destination, "");
  EXPECT_EQ(m.body, std::vector<Variant>{Variant::Bool(true)});

  ASSERT_TRUE(service_->Emit(bell_, "Rang", std::string("door"), std::vector<int32_t>{1, 2}));
  m = NextServiceSignal();
  EXPECT_EQ(m.member, "Rang");
  EXPECT_EQ(m.signature, "sai");
  EXPECT_EQ(m.body, (std::vector<Variant>{Variant::String("door"),
                                          bus::ToVariant(std::vector<int32_t>{1, 2})}));
}

TEST_F(EmitTest, FailedChecksSendNothing) {
  ASSERT_TRUE(service_->Export("/bell", {&bell_}));
  struct Case {
    std::string signal;
    // Held as ready-made Variants so that one table can carry wrong types and wrong counts. For
    // example, an array of uint32 is "au" where Rang declares "ai", which fails at arg[1],
    // counting from zero.
    std::vector<Variant> values;
    std::string want;
  };
  const Case cases[] = {
      {"Receipt", {Variant::String("true")}, "signal arg[0] type not match"},
      {"Receipt", {}, "signal args length not equal"},
      {"Receipt", {Variant::Bool(true), Variant::Bool(true)}, "signal args length not equal"},
      {"Rang",
       {Variant::String("x"), bus::ToVariant(std::vector<uint32_t>{1})},
       "signal arg[1] type not match"},
      {"Missing", {}, "not found signal"},
      {"", {}, "not found signal"},
      {"receipt", {Variant::Bool(true)}, "not found signal"},  // names match exactly
  };
  for (const auto& c : cases) {
    // Text gives "(no error)" for an emit that succeeds, so a case accepted by mistake shows up as
    // a mismatch too.
    EXPECT_EQ(Text(service_->Emit(bell_, c.signal, c.values)), c.want) << c.signal;
  }
  // One marker after the loop covers all the cases, since a leaked signal would still be queued
  // ahead of it.
  ExpectOnlyMarkerArrives();
}

TEST_F(EmitTest, ObjectNotExportedFails) {
  EXPECT_EQ(Text(service_->Emit(bell_, "Receipt", true)), "v is not exported");
  // Creating the server object is not enough: until its Export is called, Emit answers as if Bell
  // were unknown.
  auto object = NewServerObject(*service_, "/bell", {&bell_});
  ASSERT_TRUE(object);
  EXPECT_EQ(Text(service_->Emit(bell_, "Receipt", true)), "v is not exported");
  ASSERT_TRUE((*object)->Export());
  ASSERT_TRUE((*object)->StopExport());
  EXPECT_EQ(Text(service_->Emit(bell_, "Receipt", true)), "v is not exported");
  // Exporting again after StopExport makes Bell emittable once more, which the marker relies on.
  ASSERT_TRUE((*object)->Export());
  ExpectOnlyMarkerArrives();
}

}  // namespace
}  // namespace hardenix::dbusutil
