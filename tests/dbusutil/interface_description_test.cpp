// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/interface_description.h"

#include <gtest/gtest.h>

#include "dbusutil/object.h"

namespace hardenix::dbtest {

// A type with bus methods (with sender and message parameters), a method that is not a bus
// method, a signal declared by a record and one declared by its argument types.
class Greeter : public dbusutil::Implementer {
 public:
  // The sender and the message are handed in by the bus layer and are not wire arguments, so this
  // method has two inputs, "i" for the count and "s" for the text, and its declaration gives two
  // names.
  bus::Result<void> Zeta(bus::Sender, int32_t /*count*/, const bus::Message&,
                         std::string /*text*/) {
    return {};
  }
  // A tuple result spreads into one output argument per element, here "s" and "t", which is why
  // the declaration needs two output names.
  bus::Result<std::tuple<std::string, uint64_t>> Alpha(std::vector<std::string>) {
    return std::make_tuple(std::string(), uint64_t{0});
  }
  bus::Result<void> beta() { return {}; }  // lower case sorts after upper case in byte order
  // It returns a plain int instead of a bus::Result, and that is what makes the builder refuse it
  // as a handler.
  int NotBus(int x) { return x; }
  std::string GetInterfaceName() const override { return "test.Greeter"; }

  struct Greeted {
    bool result;
    std::map<std::string, bus::Variant> extra;
    // Pairs wire names with members. The order here becomes the order of the signal's arguments:
    // "result" with type "b", then "extra" with type "a{sv}".
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("result", &Greeted::result),
                             bus::Field("extra", &Greeted::extra));
    }
  };

  const dbusutil::TypeInfo& Describe() const override {
    // Built once on the first call and shared by all instances, so the returned reference stays
    // valid. Zeta is declared before Alpha, while the description test expects Alpha first, which
    // makes the sorting visible.
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Greeter>()
            .Method("Zeta", &Greeter::Zeta, dbusutil::In{"count", "text"})
            .Method("Alpha", &Greeter::Alpha, dbusutil::In{"names"},
                    dbusutil::Out{"greeting", "serial"})
            .Method("beta", &Greeter::beta)
            .Signal<Greeted>("Greeted")
            .Signal<uint32_t, std::vector<std::string>>("Listed", {"serial", "names"});
    return info;
  }
};

// Lists its methods itself, in its own order.
class Lister : public dbusutil::DynamicImplementer {
 public:
  std::string GetInterfaceName() const override { return "test.Lister"; }
  const dbusutil::TypeInfo& Describe() const override {
    // The type name differs from the interface name on purpose of the checks below: the death test
    // finds "test.ListerType" in the message, not "test.Lister".
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Lister>("test.ListerType");
    return info;
  }
  // Returns a copy, so a description works on the list as it stood at the time of the call.
  dbusutil::ExportedMethods GetExportedMethods() override { return methods; }
  // Public so that a test can fill it; entries have to be added before the object is described.
  dbusutil::ExportedMethods methods;
};

}  // namespace hardenix::dbtest

namespace hardenix::dbusutil {
namespace {

using Names = std::vector<std::string>;

// Whether the builder of T accepts Method(name, handler, names...).
template <class T, class M, class... Names>
concept Declarable = requires(TypeInfo::Builder<T> builder, M handler, Names... names) {
  // A call that does not resolve makes the concept false instead of breaking the build, which is
  // what lets the negated assertions below compile. It relies on the builder refusing bad calls in
  // its constraints, not inside its body.
  std::move(builder).Method("X", handler, names...);
};

// Names that do not match the handler's bus arguments, and handlers that are not bus methods,
// are refused by the compiler.
using G = dbtest::Greeter;
static_assert(Declarable<G, decltype(&G::Zeta), In<2>>);
static_assert(!Declarable<G, decltype(&G::Zeta), In<1>>);  // the sender and message not counted
static_assert(!Declarable<G, decltype(&G::Zeta), In<3>>);
// Leaving the names out altogether is refused too when the handler has inputs.
static_assert(!Declarable<G, decltype(&G::Zeta)>);
static_assert(Declarable<G, decltype(&G::Alpha), In<1>, Out<2>>);
static_assert(!Declarable<G, decltype(&G::Alpha), In<1>, Out<1>>);
// Alpha has both inputs and outputs, so naming one side alone is refused; the next assertion
// covers the other side.
static_assert(!Declarable<G, decltype(&G::Alpha), In<1>>);
static_assert(!Declarable<G, decltype(&G::Alpha), Out<2>>);
static_assert(Declarable<G, decltype(&G::beta)>);
// A bus::Result<void> carries no output argument, so there is nothing for an output name to match.
static_assert(!Declarable<G, decltype(&G::beta), Out<1>>);
static_assert(!Declarable<G, decltype(&G::NotBus), In<1>>);
static_assert(!Declarable<G, decltype(&G::GetInterfaceName)>);
// The number of names is deduced into the type itself, which is how a mismatch with the handler
// can be found at compile time.
static_assert(std::is_same_v<decltype(In{"a", "b"}), In<2>>);
static_assert(std::is_same_v<decltype(Out{"a"}), Out<1>>);

TEST(MethodDeclarations, KeepTheNamesInOrder) {
  dbtest::Greeter g;
  const auto& methods = g.Describe().Methods();
  EXPECT_EQ(methods.at("Zeta").inNames, (Names{"count", "text"}));
  EXPECT_EQ(methods.at("Zeta").outNames, Names{});
  EXPECT_EQ(methods.at("Alpha").inNames, Names{"names"});
  EXPECT_EQ(methods.at("Alpha").outNames, (Names{"greeting", "serial"}));
  EXPECT_EQ(methods.at("beta").inNames, Names{});
  EXPECT_EQ(methods.count("NotBus"), 0u);
}

// Flattens a method into one string for comparison. Each argument is written as
// name:type:direction with a space after it, so one input gives "Set(value:u:in )" and no
// arguments give "beta()".
std::string render(const IntrospectMethod& m) {
  std::string s = m.name + "(";
  for (const auto& a : m.args) s += a.name + ":" + a.type + ":" + a.direction + " ";
  return s + ")";
}

TEST(Description, MethodsInByteOrderWithoutSpecialParametersOrNonBusMethods) {
  dbtest::Greeter g;
  auto iface = describeInterface(g).introspectInterface;
  EXPECT_EQ(iface.name, "test.Greeter");
  std::vector<std::string> methods;
  for (const auto& m : iface.methods) methods.push_back(render(m));
  EXPECT_EQ(methods, (Names{
                         "Alpha(names:as:in greeting:s:out serial:t:out )",
                         "Zeta(count:i:in text:s:in )",
                         "beta()",
                     }));
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(iface.signals.size(), 2u);
  EXPECT_EQ(iface.signals[0].name, "Greeted");
  ASSERT_EQ(iface.signals[0].args.size(), 2u);
  EXPECT_EQ(iface.signals[0].args[0].name, "result");
  EXPECT_EQ(iface.signals[0].args[0].type, "b");
  // Signal arguments declared this way carry an empty direction, unlike method arguments, which
  // say "in" or "out".
  EXPECT_EQ(iface.signals[0].args[0].direction, "");
  EXPECT_EQ(iface.signals[0].args[1].type, "a{sv}");
  EXPECT_EQ(iface.signals[1].name, "Listed");
  ASSERT_EQ(iface.signals[1].args.size(), 2u);
  EXPECT_EQ(iface.signals[1].args[0].name, "serial");
  EXPECT_EQ(iface.signals[1].args[0].type, "u");
  EXPECT_EQ(iface.signals[1].args[1].name, "names");
  EXPECT_EQ(iface.signals[1].args[1].type, "as");
  EXPECT_TRUE(iface.properties.empty());
}

TEST(Description, ExtMethodsInListOrderSurplusNamesIgnored) {
  dbtest::Lister l;
  // After the sender, one wire argument remains, so "value" names it and "surplus" has nothing to
  // attach to. In a run-time list this is tolerated, whereas the typed builder refuses a wrong
  // count.
  l.methods.Add({"Set",
                 bus::Method::Of([](bus::Sender, uint32_t) { return bus::Result<void>(); }),
                 {"value", "surplus"},
                 {}});
  // Its plain int result makes it no bus method, so it stays in the list but is missing from the
  // description expected below.
  l.methods.Add({"Helper", bus::Method::Of([] { return 1; }), {}, {}});
  l.methods.Add({"Get", bus::Method::Of([] { return bus::Result<double>(0.0); }), {}, {"value"}});
  auto iface = describeInterface(l).introspectInterface;
  std::vector<std::string> methods;
  for (const auto& m : iface.methods) methods.push_back(render(m));
  EXPECT_EQ(methods, (Names{"Set(value:u:in )", "Get(value:d:out )"}));
  EXPECT_TRUE(iface.signals.empty());
}

TEST(ExportedMethods, KeepTheirOrderAndMakeTheTable) {
  auto ok = bus::Method::Of([] { return bus::Result<void>(); });
  auto other = bus::Method::Of([](int32_t) { return bus::Result<void>(); });
  // Names differing only in case are separate entries, and the list keeps "b" ahead of "B" as
  // given.
  ExportedMethods list{{"b", ok, {}, {}}, {"B", ok, {}, {}}};
  list.Add({"b", other, {"x"}, {}});
  // Adding a second "b" appends it; duplicates are resolved when the table is made, not here.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "b");
  EXPECT_EQ(list[1].name, "B");
  EXPECT_EQ(list[2].inArgs, Names{"x"});
  auto table = MethodTableOf(list);
  // Three entries give two keys, since both "b" entries fall on the same one.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["b"].inSignatures, Names{"i"});  // the later entry replaced the earlier
}

// Makes a one-entry map keyed by the property's name. Access is taken as a plain number so that
// the death test can also pass values that have no access name.
PropertyDescriptions oneProp(const std::string& name, const std::string& signature,
                             uint32_t access) {
  PropertyDescription prop;
  prop.name = name;
  prop.signature = signature;
  prop.access = static_cast<Access>(access);
  return {{name, prop}};
}

TEST(Description, PropertyAccessNames) {
  // Access works as two bits: 1 is read, 2 is write, and 3 has both and reads "readwrite".
  PropertyDescriptions props = oneProp("r", "s", 1);
  props.merge(oneProp("w", "i", 2));
  props.merge(oneProp("rw", "as", 3));
  auto list = getPropsIntrospection(props);
  ASSERT_EQ(list.size(), 3u);
  // Collected by name so that the check does not depend on the order of the list.
  std::map<std::string, std::string> access;
  for (const auto& p : list) access[p.name] = p.access + " " + p.type;
  EXPECT_EQ(access["r"], "read s");
  EXPECT_EQ(access["w"], "write i");
  EXPECT_EQ(access["rw"], "readwrite as");
}

TEST(DescriptionDeathTest, FaultsOfTheDeclaringTypeStopTheProcess) {
  // The threadsafe style runs the test binary afresh for each death check instead of continuing
  // from a bare fork, which matters if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dbtest::Lister lister;
  // The handler has one input but no names are given, so the lookup for input 0 fails and the
  // message says "in[0]".
  lister.methods.Add(
      {"Ping", bus::Method::Of([](std::string) { return bus::Result<void>(); }), {}, {}});
  EXPECT_DEATH(describeInterface(lister),
               "^failed to get test\\.ListerType\\.Ping in\\[0\\] argument name\n");
  // 0 and 4 lie just outside the accepted range of 1 to 3.
  EXPECT_DEATH(getPropsIntrospection(oneProp("p", "s", 0)), "^invalid access\n");
  EXPECT_DEATH(getPropsIntrospection(oneProp("p", "s", 4)), "^invalid access\n");
}

}  // namespace
}  // namespace hardenix::dbusutil
