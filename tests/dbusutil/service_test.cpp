// SPDX-License-Identifier: LGPL-2.1-or-later
// The registry, name ownership and callers' identity on a real private bus.
#include "hardenix/dbusutil/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dbusutil/service_state.h"
#include "hardenix/dbusutil/err.h"
#include "tests/dbusutil/test_bus.h"
#include "tests/support/caller.h"

namespace hardenix::dbtest {

// A small exported type: a bus method with the sender, one without arguments, and the
// interface name chosen per object.
class Counter : public dbusutil::Implementer {
 public:
  explicit Counter(std::string iface = "test.Counter") : iface_(std::move(iface)) {}
  bus::Result<std::tuple<std::string, int32_t>> Add(bus::Sender sender, int32_t n) {
    total_ += n;
    return std::make_tuple(sender.name, total_);
  }
  bus::Result<std::string> Name() { return iface_; }
  std::string GetInterfaceName() const override { return iface_; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Counter>()
            .Method("Add", &Counter::Add, dbusutil::In{"n"}, dbusutil::Out{"caller", "total"})
            .Method("Name", &Counter::Name, dbusutil::Out{"name"});
    return info;
  }

 private:
  std::string iface_;
  int32_t total_ = 0;
};

// Another type that may share Counter's interface name.
class Other : public dbusutil::Implementer {
 public:
  bus::Result<void> Poke(uint8_t) { return {}; }
  std::string GetInterfaceName() const override { return "test.Counter"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Other>().Method("Poke", &Other::Poke, dbusutil::In{"b"});
    return info;
  }
};

// Serves the caller's Unix user, asked of the bus driver.
class WhoAmI : public dbusutil::Implementer {
 public:
  explicit WhoAmI(dbusutil::Service& service) : service_(service) {}
  bus::Result<uint32_t> Uid(bus::Sender sender) { return service_.GetConnUID(sender.name); }
  std::string GetInterfaceName() const override { return "test.WhoAmI"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<WhoAmI>().Method("Uid", &WhoAmI::Uid, dbusutil::Out{"uid"});
    return info;
  }

 private:
  dbusutil::Service& service_;
};

// Lists its methods itself; the list's handlers are what is served.
class Ext : public dbusutil::DynamicImplementer {
 public:
  std::string GetInterfaceName() const override { return "test.Ext"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Ext>();
    return info;
  }
  dbusutil::ExportedMethods GetExportedMethods() override {
    auto twice = [](int32_t n) { return bus::Result<int32_t>(2 * n); };
    auto fail = []() -> bus::Result<void> { return bus::Error::Named("test.Error.Refused", "no"); };
    return {{"Twice", bus::Method::Of(twice), {"n"}, {"doubled"}},
            {"Refuse", bus::Method::Of(fail), {}, {}},
            {"Helper", bus::Method::Of([] { return 0; }), {}, {}}};
  }
};

}  // namespace hardenix::dbtest

namespace hardenix::dbusutil {
namespace {

using dbtest::Counter;
using testing::BusTest;

class RegistryTest : public BusTest {
 protected:
  // Calls Add(n) at path; the total, or -1 with the error name in *error.
  int32_t Add(const std::string& path, int32_t n, const std::string& iface = "test.Counter",
              std::string* error = nullptr) {
    auto r = Call(path, iface, "Add", {bus::Variant::Int32(n)});
    if (error) *error = ErrorName(r);
    if (!r) return -1;
    return *r->body[1].get<int32_t>();
  }
};

TEST_F(RegistryTest, ExportServesDeclaredBusMethodsWithTheSender) {
  Counter c;
  ASSERT_EQ(Text(service_->Export("/c", {&c})), "(no error)");
  auto r = Call("/c", "test.Counter", "Add", {bus::Variant::Int32(5)});
  ASSERT_TRUE(r) << ErrorName(r);
  EXPECT_EQ(r->body, (std::vector<bus::Variant>{bus::Variant::String(client_->UniqueName()),
                                                bus::Variant::Int32(5)}));
  EXPECT_TRUE(service_->IsExported(&c));
  EXPECT_EQ(StateOf(*service_).ObjectOf(c), StateOf(*service_).ObjectAt("/c"));
  EXPECT_EQ(StateOf(*service_).ObjectOf(c)->Path(), "/c");
  // A declared method that is not a bus method is not served.
  EXPECT_EQ(ErrorName(Call("/c", "test.Counter", "GetInterfaceName")), bus::kErrorUnknownMethod);
  // Properties of an object without properties.
  auto get = Call("/c", "org.freedesktop.DBus.Properties", "Get",
                  {bus::Variant::String("test.Counter"), bus::Variant::String("x")});
  EXPECT_EQ(ErrorName(get), "org.freedesktop.DBus.Properties.Error.PropertyNotFound");
}

TEST_F(RegistryTest, ExtServesTheMethodsItLists) {
  dbtest::Ext ext;
  ASSERT_TRUE(service_->Export("/ext", {&ext}));
  auto r = Call("/ext", "test.Ext", "Twice", {bus::Variant::Int32(21)});
  ASSERT_TRUE(r) << ErrorName(r);
  EXPECT_EQ(r->body, std::vector<bus::Variant>{bus::Variant::Int32(42)});
  auto refused = Call("/ext", "test.Ext", "Refuse");
  EXPECT_EQ(ErrorName(refused), "test.Error.Refused");
  EXPECT_EQ(refused.error().text(), "no");
  EXPECT_EQ(ErrorName(Call("/ext", "test.Ext", "Helper")), bus::kErrorUnknownMethod);
  EXPECT_EQ(ErrorName(Call("/ext", "test.Ext", "Twice", {bus::Variant::String("x")})),
            bus::kErrorInvalidArgs);
}

TEST_F(RegistryTest, SecondExportAtTheSamePathFailsAndChangesNothing) {
  Counter a, b("test.Other");
  ASSERT_TRUE(service_->Export("/p", {&a}));
  EXPECT_EQ(Text(service_->Export("/p", {&b})), "server object is exported");
  EXPECT_FALSE(service_->IsExported(&b));
  std::string error;
  Add("/p", 1, "test.Other", &error);
  EXPECT_EQ(error, bus::kErrorUnknownInterface);
  EXPECT_EQ(Add("/p", 2), 2);
}

TEST_F(RegistryTest, ImplementerExportedTwiceFailsWithoutRollback) {
  Counter a, first("test.First");
  ASSERT_TRUE(service_->Export("/one", {&a}));
  EXPECT_EQ(Text(service_->Export("/two", {&first, &a})), "implementer is exported");
  // The implementer listed before the failing one stays served and registered ...
  EXPECT_EQ(Add("/two", 3, "test.First"), 3);
  EXPECT_TRUE(service_->IsExported(&first));
  // ... but the path was not entered, so its object cannot be found or withdrawn by path.
  EXPECT_EQ(StateOf(*service_).ObjectAt("/two"), nullptr);
  EXPECT_EQ(Text(service_->StopExportByPath("/two")), "server object not found");
  // The first export is untouched.
  EXPECT_EQ(StateOf(*service_).ObjectOf(a)->Path(), "/one");
  EXPECT_EQ(Add("/one", 4), 4);
}

TEST_F(RegistryTest, StopExportThenExportServesAgain) {
  Counter c;
  auto object = NewServerObject(*service_, "/again", {&c});
  ASSERT_TRUE(object);
  EXPECT_FALSE(service_->IsExported(&c));  // created, not yet exported
  EXPECT_EQ(Text((*object)->StopExport()), "server object is not exported");
  ASSERT_TRUE((*object)->Export());
  EXPECT_EQ(Add("/again", 1), 1);
  ASSERT_TRUE(service_->StopExport(&c));
  EXPECT_FALSE(service_->IsExported(&c));
  EXPECT_EQ(StateOf(*service_).ObjectAt("/again"), nullptr);
  std::string error;
  Add("/again", 1, "test.Counter", &error);
  EXPECT_EQ(error, bus::kErrorUnknownObject);
  EXPECT_EQ(ErrorName(Call("/again", "org.freedesktop.DBus.Introspectable", "Introspect")),
            bus::kErrorUnknownObject);
  EXPECT_EQ(Text(service_->StopExport(&c)), "server object not found");
  ASSERT_TRUE((*object)->Export());
  EXPECT_EQ(Add("/again", 1), 2);
  ASSERT_TRUE(service_->StopExportByPath("/again"));
  EXPECT_EQ(Text(service_->StopExportByPath("/again")), "server object not found");
}

TEST_F(RegistryTest, NewServerObjectChecks) {
  Counter a, b, c("test.C");
  struct Case {
    std::string path;
    std::vector<Implementer*> implementers;
    std::string want;
  };
  const Case cases[] = {
      {"/", {&a}, "(no error)"},
      {"/a_b/C9", {&a}, "(no error)"},
      {"", {&a}, "path invalid"},
      {"a", {&a}, "path invalid"},
      {"/a/", {&a}, "path invalid"},
      {"//", {&a}, "path invalid"},
      {"/a//b", {&a}, "path invalid"},
      {"/a-b", {&a}, "path invalid"},
      {"", {}, "path invalid"},  // the path is checked first
      {"/x", {}, "no implementer"},
      {"/x", {&a, &c, &b}, "interface duplicated"},
      {"/x", {&a, nullptr}, "implementer is null"},
  };
  for (const auto& k : cases) {
    auto r = NewServerObject(*service_, k.path, k.implementers);
    EXPECT_EQ(r ? "(no error)" : r.error().text(), k.want) << "path \"" << k.path << "\"";
  }
  EXPECT_FALSE(service_->IsExported(&a));
}

TEST_F(RegistryTest, FirstTypeOfAnInterfaceNameFixesItsDescription) {
  dbtest::Other other;
  Counter counter;
  ASSERT_TRUE(service_->Export("/other", {&other}));
  ASSERT_TRUE(service_->Export("/counter", {&counter}));
  auto names = [](const InterfaceDescription* s) {
    std::vector<std::string> list;
    for (const auto& m : s->introspectInterface.methods) list.push_back(m.name);
    return list;
  };
  EXPECT_EQ(names(StateOf(*service_).DescriptionOf(counter)), std::vector<std::string>{"Poke"});
  // Each object still serves its own methods.
  EXPECT_EQ(Add("/counter", 7), 7);
  auto intro = Call("/counter", "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_TRUE(intro);
  const std::string& xml = *intro->body[0].get<std::string>();
  EXPECT_NE(xml.find(R"(<method name="Poke">)"), std::string::npos) << xml;
  EXPECT_EQ(xml.find(R"(<method name="Add">)"), std::string::npos) << xml;
}

TEST_F(RegistryTest, RequestNameRepliesOtherThanPrimaryOwnerFail) {
  const std::string name = "com.example.Registry";
  ASSERT_EQ(Text(service_->RequestName(name)), "(no error)");
  // Reply 4: already the owner.
  EXPECT_EQ(Text(service_->RequestName(name)), "name com.example.Registry already taken");
  // Reply 3: owned by another connection, and not queued.
  auto otherService = Service::Create(Open());
  EXPECT_EQ(Text(otherService->RequestName(name)), "name com.example.Registry already taken");
  ASSERT_TRUE(service_->ReleaseName(name));
  auto has = otherService->NameHasOwner(name);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);  // the other connection did not wait in line for it
  EXPECT_TRUE(otherService->RequestName(name));
  auto owner = service_->GetNameOwner(name);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, otherService->Conn().UniqueName());
  // ReleaseName of a name this connection does not own: the reply is not looked at.
  EXPECT_TRUE(service_->ReleaseName(name));
}

TEST_F(RegistryTest, CallerIdentity) {
  auto pid = service_->GetConnPID(client_->UniqueName());
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(*pid, static_cast<uint32_t>(getpid()));
  auto uid = service_->GetConnUID(client_->UniqueName());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, getuid());
  auto has = service_->NameHasOwner(client_->UniqueName());
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto owner = service_->GetNameOwner("org.freedesktop.DBus");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "org.freedesktop.DBus");
}

TEST_F(RegistryTest, IdentityOfANameThatLeftIsTheDriversError) {
  auto gone = Open();
  const std::string name = gone->UniqueName();
  gone.reset();
  // The driver notices the closed socket on its own schedule; wait until it has.
  for (int i = 0; i < 3000; ++i) {
    auto has = service_->NameHasOwner(name);
    if (has && !*has) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto uid = service_->GetConnUID(name);
  ASSERT_FALSE(uid);
  ASSERT_TRUE(uid.error().received());
  EXPECT_EQ(uid.error().name(), "org.freedesktop.DBus.Error.NameHasNoOwner");
  auto pid = service_->GetConnPID(name);
  EXPECT_FALSE(pid);
  auto owner = service_->GetNameOwner(name);
  EXPECT_FALSE(owner);
}

// args: the bus address and the WhoAmI server's name; reports the uid it answers.
const support::ChildTask kAskUid("AskUid", [](const support::ChildArgs& args) {
  auto conn = bus::Connection::Open(args.at(0));
  if (!conn) return support::CallerResult{1, "connect: " + conn.error().text()};
  auto reply = (*conn)->Call({args.at(1), "/who", "test.WhoAmI", "Uid", {}});
  if (!reply) return support::CallerResult{2, "call: " + reply.error().text()};
  return support::CallerResult{0, std::to_string(*reply->body[0].get<uint32_t>())};
});

TEST_F(RegistryTest, UidOfACallerConnectedAsNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to uid 65534 needs root";
  dbtest::WhoAmI who(*service_);
  ASSERT_TRUE(service_->Export("/who", {&who}));
  auto result = support::RunAsNobody(kAskUid, {bus_->Address(), serverConn_->UniqueName()});
  EXPECT_EQ(result.code, 0) << result.text;
  EXPECT_EQ(result.text, "65534");
}

TEST(CheckTicker, TicksOnScheduleAndCollapsesMissedOnes) {
  using namespace std::chrono_literals;
  const CheckTicker::Clock::time_point t0{};
  CheckTicker ticker(t0, 100ms);
  EXPECT_EQ(ticker.Next(t0), t0 + 100ms);  // the first tick one interval after the start
  EXPECT_EQ(ticker.Next(t0 + 101ms), t0 + 200ms);
  // Busy past the ticks at 200, 300 and 400: one is delivered at once, the others dropped.
  EXPECT_EQ(ticker.Next(t0 + 450ms), t0 + 450ms);
  EXPECT_EQ(ticker.Next(t0 + 460ms), t0 + 500ms);
  EXPECT_EQ(ticker.Next(t0 + 500ms), t0 + 600ms);
  EXPECT_EQ(ticker.Next(t0 + 700ms), t0 + 700ms);  // due exactly now
  EXPECT_EQ(ticker.Next(t0 + 701ms), t0 + 800ms);
}

}  // namespace
}  // namespace hardenix::dbusutil
