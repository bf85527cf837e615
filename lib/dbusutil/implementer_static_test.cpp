/*
 * Checks how the metadata a type declares about itself becomes the description of its D-Bus
 * interface. The fixture types return a TypeInfo from Describe(), and newImplementerStatic turns
 * an object of such a type into the introspectInterface that the tests compare. Two tables pin
 * down the parsing of description strings and name lists, on which the argument names depend. The
 * remaining tests cover list order, the method table, property access and the messages with which
 * a faulty declaration ends the process.
 */
#include "lib/dbusutil/implementer_static.h"

#include <gtest/gtest.h>

namespace dbtest {

// A type with bus methods (with sender and message parameters), a method that is not a bus
// method, and one signal.
class Greeter : public dbusutil::Implementer {
 public:
  // Four parameters but two bus arguments: sender and message are skipped, so the signatures are
  // "i" and "s" and the description must supply two names.
  bus::Error Zeta(bus::Sender, int32_t /*count*/, const bus::Message&, std::string /*text*/) {
    return {};
  }
  // The trailing bus::Error is not an out-argument; the string and the uint64_t before it give "s"
  // and "t".
  std::tuple<std::string, uint64_t, bus::Error> Alpha(std::vector<std::string>) {
    return {"", 0, {}};
  }
  bus::Error beta() { return {}; }  // lower case sorts after upper case in byte order
  int NotBus(int x) { return x; }
  std::string GetInterfaceName() const override { return "test.Greeter"; }

  struct Greeted {
    bool result;
    std::map<std::string, bus::Variant> extra;
    // The order of this tuple is the order of the signal's arguments, here "b" and then "a{sv}".
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("result", &Greeted::result),
                             bus::Field("extra", &Greeted::extra));
    }
  };

  const dbusutil::TypeInfo& Describe() const override {
    // Zeta is declared before Alpha so that the tests can tell sorted order from declaration
    // order. The spaces around "count" and "text" have to be trimmed, and beta needs no
    // description because it has no arguments.
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Greeter>()
            .Method("Zeta", &Greeter::Zeta, R"(in:" count , text ")")
            .Method("Alpha", &Greeter::Alpha, R"(in:"names" out:"greeting,serial")")
            .Method("beta", &Greeter::beta)
            .Method("NotBus", &Greeter::NotBus)
            .Method("GetInterfaceName", &Greeter::GetInterfaceName)
            .Signal<Greeted>("Greeted");
    return info;
  }
};

// Describes Zeta with only one in-name: a fault of the declaring type.
class MissingIn : public Greeter {
 public:
  const dbusutil::TypeInfo& Describe() const override {
    // Zeta has two in-arguments, so index 0 gets "count" and index 1 is the first without a name.
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<MissingIn>().Method("Zeta", &MissingIn::Zeta, R"(in:"count")");
    return info;
  }
};

class MissingOut : public Greeter {
 public:
  const dbusutil::TypeInfo& Describe() const override {
    // The in-name is complete, so naming gets past the in-arguments and stops at the second
    // result, out[1].
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<MissingOut>().Method(
        "Alpha", &MissingOut::Alpha, R"(in:"names" out:"greeting")");
    return info;
  }
};

// Lists its methods itself, in its own order.
class Lister : public dbusutil::ImplementerExt {
 public:
  std::string GetInterfaceName() const override { return "test.Lister"; }
  const dbusutil::TypeInfo& Describe() const override {
    // The type name differs from the interface name "test.Lister", so a fault message shows which
    // of the two it uses.
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Lister>("test.ListerType");
    return info;
  }
  // Returns a copy, so a test must fill `methods` before it calls newImplementerStatic.
  dbusutil::ExportedMethods GetExportedMethods() override { return methods; }
  dbusutil::ExportedMethods methods;
};

}  // namespace dbtest

namespace dbusutil {
namespace {

using Names = std::vector<std::string>;

TEST(LookupDescription, Table) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(in:"labeltype" out:"labels")", "in", "labeltype"},
      {R"(in:"labeltype" out:"labels")", "out", "labels"},
      {R"(out:"status")", "in", std::nullopt},
      {R"(out:"status")", "out", "status"},
      {R"(   in:"a"   out:"b")", "out", "b"},        // leading and repeated spaces
      {R"(in:"a"out:"b")", "out", "b"},              // no space needed between entries
      {R"(in:"first" in:"second")", "in", "first"},  // the first entry counts
      {R"(input:"x" in:"y")", "in", "y"},            // keys match whole
      {R"(x:"1" in:"a\"b")", "in", "a\"b"},          // escaped quote inside the value
      {R"(in:"tab\there")", "in", "tab\there"},      // simple escape
      {R"(in:"\x41\101\u00e9\U0001F600")", "in", "AA\xc3\xa9\xf0\x9f\x98\x80"},
      {R"(in:"\\")", "in", "\\"},
      {R"(in:"bad\q")", "in", std::nullopt},          // unknown escape
      {R"(in:"\'")", "in", std::nullopt},             // single quote escape: not in "..."
      {R"(in:"\x4")", "in", std::nullopt},            // short hex escape
      {R"(in:"\400")", "in", std::nullopt},           // octal above 255
      {R"(in:"\ud800")", "in", std::nullopt},         // surrogate
      {"in:\"line\nbreak\"", "in", std::nullopt},     // raw newline in the value
      {"\tin:\"a\"", "in", std::nullopt},             // only 0x20 is skipped
      {R"(bad key:"v" in:"a")", "in", std::nullopt},  // form broken before the key
      {R"(in:a)", "in", std::nullopt},                // value not quoted
      {R"(in:"unterminated)", "in", std::nullopt},
      {R"(:"v" in:"a")", "in", std::nullopt},  // empty key
      {R"(out:"s" in:"a)", "out", "s"},        // found before the break
      {"", "in", std::nullopt},
      {"\xc3\xa9:\"v\" in:\"a\"", "in", "a"},  // bytes above 0x7f are key characters
      {"k\x7f:\"v\" in:\"a\"", "in", std::nullopt},
      {R"(in:"")", "in", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookupDescription(c.text, c.key), c.want) << c.text << " [" << c.key << "]";
  }
}

TEST(SplitArg, Table) {
  struct Case {
    std::string value;
    Names want;
  };
  // Only the ends of a piece are trimmed, so "two words" stays one name. Empty pieces are dropped
  // and hold no place: in "a,,b" the name "b" belongs to the second argument, not the third.
  const Case cases[] = {
      {"", {}},
      {"status", {"status"}},
      {"seuser,level", {"seuser", "level"}},
      {"  a ,\tb\n,c  ", {"a", "b", "c"}},
      {"a,,b", {"a", "b"}},
      {",a,", {"a"}},
      {" , ", {}},
      {"two words", {"two words"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitArg(c.value), c.want) << c.value;
}

TEST(MethodDetailMap, ReadsDescriptionsOfEveryMethod) {
  dbtest::Greeter g;
  auto details = getMethodDetailMap(g.Describe());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(details["Zeta"].In, (Names{"count", "text"}));
  EXPECT_EQ(details["Zeta"].Out, Names{});
  EXPECT_EQ(details["Alpha"].In, Names{"names"});
  EXPECT_EQ(details["Alpha"].Out, (Names{"greeting", "serial"}));
  EXPECT_EQ(details["beta"].In, Names{});
}

// Flattens a method to one string, so a single comparison covers names, types, directions and
// order. Each argument ends with a space, hence the one before ")".
std::string render(const IntrospectMethod& m) {
  std::string s = m.name + "(";
  for (const auto& a : m.args) s += a.name + ":" + a.type + ":" + a.direction + " ";
  return s + ")";
}

TEST(Description, MethodsInByteOrderWithoutSpecialParametersOrNonBusMethods) {
  dbtest::Greeter g;
  auto iface = newImplementerStatic(g).introspectInterface;
  EXPECT_EQ(iface.name, "test.Greeter");
  std::vector<std::string> methods;
  for (const auto& m : iface.methods) methods.push_back(render(m));
  // "Z" (0x5A) sorts before "b" (0x62), so beta comes last. NotBus and GetInterfaceName were
  // declared too but must not appear.
  EXPECT_EQ(methods, (Names{
                         "Alpha(names:as:in greeting:s:out serial:t:out )",
                         "Zeta(count:i:in text:s:in )",
                         "beta()",
                     }));
  // ASSERT rather than EXPECT, since the lines below index the list and must not run if it is
  // shorter.
  ASSERT_EQ(iface.signals.size(), 1u);
  EXPECT_EQ(iface.signals[0].name, "Greeted");
  ASSERT_EQ(iface.signals[0].args.size(), 2u);
  EXPECT_EQ(iface.signals[0].args[0].name, "result");
  EXPECT_EQ(iface.signals[0].args[0].type, "b");
  EXPECT_EQ(iface.signals[0].args[0].direction, "");
  EXPECT_EQ(iface.signals[0].args[1].type, "a{sv}");
  EXPECT_TRUE(iface.properties.empty());
}

TEST(Description, ExtMethodsInListOrderSurplusNamesIgnored) {
  dbtest::Lister l;
  // Only the uint32_t is a bus argument; it takes "value", and "surplus" is left without an
  // argument to name.
  l.methods.Add({"Set",
                 bus::Method::Of([](bus::Sender, uint32_t) { return bus::Error{}; }),
                 {"value", "surplus"},
                 {}});
  // Returns an int and not bus::Error, so it is listed but stays out of the description.
  l.methods.Add({"Helper", bus::Method::Of([] { return 1; }), {}, {}});
  l.methods.Add(
      {"Get", bus::Method::Of([] { return std::tuple<double, bus::Error>{}; }), {}, {"value"}});
  auto iface = newImplementerStatic(l).introspectInterface;
  std::vector<std::string> methods;
  for (const auto& m : iface.methods) methods.push_back(render(m));
  // Sorting by name would put Get first; the list order has to survive.
  EXPECT_EQ(methods, (Names{"Set(value:u:in )", "Get(value:d:out )"}));
  EXPECT_TRUE(iface.signals.empty());
}

TEST(ExportedMethods, SortHelpersAndTable) {
  auto ok = bus::Method::Of([] { return bus::Error{}; });
  auto other = bus::Method::Of([](int32_t) { return bus::Error{}; });
  // Both "b" entries differ in their handler, so the table lookup below can show which one was
  // kept.
  ExportedMethods list{{"b", ok, {}, {}}, {"B", ok, {}, {}}, {"b", other, {"x"}, {}}};
  EXPECT_EQ(list.Len(), 3u);
  EXPECT_TRUE(list.Less(1, 0));  // "B" < "b" in byte order
  EXPECT_FALSE(list.Less(0, 1));
  // Equal names compare as not less, the strict ordering that sorting needs.
  EXPECT_FALSE(list.Less(0, 2));
  list.Swap(0, 1);
  EXPECT_EQ(list[0].Name, "B");
  auto table = list.toMethodTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["b"].inSignatures, Names{"i"});  // the later entry replaced the earlier
}

// Takes the access as a plain number so that the death test can also pass 0 and 4, just outside
// the accepted range 1 to 3.
FieldPropStaticMap oneProp(const std::string& name, const std::string& signature, uint32_t access) {
  fieldPropStatic prop;
  prop.name = name;
  prop.signature = signature;
  prop.access = static_cast<accessType>(access);
  return {{name, prop}};
}

TEST(Description, PropertyAccessNames) {
  FieldPropStaticMap props = oneProp("r", "s", 1);
  props.merge(oneProp("w", "i", 2));
  props.merge(oneProp("rw", "as", 3));
  auto list = getPropsIntrospection(props);
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, std::string> access;
  // Collected by name, so the test does not depend on the order of the list.
  for (const auto& p : list) access[p.name] = p.access + " " + p.type;
  EXPECT_EQ(access["r"], "read s");
  EXPECT_EQ(access["w"], "write i");
  EXPECT_EQ(access["rw"], "readwrite as");
}

TEST(DescriptionDeathTest, FaultsOfTheDeclaringTypeStopTheProcess) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dbtest::MissingIn missingIn;
  // The ^ and the final \n pin both ends of the message, and the escaped dots match only dots.
  EXPECT_DEATH(newImplementerStatic(missingIn),
               "^failed to get dbtest\\.MissingIn\\.Zeta in\\[1\\] argument name\n");
  dbtest::MissingOut missingOut;
  EXPECT_DEATH(newImplementerStatic(missingOut),
               "^failed to get dbtest\\.MissingOut\\.Alpha out\\[1\\] argument name\n");
  dbtest::Lister lister;
  // Ping takes a string but lists no names, so the very first index, in[0], already fails.
  lister.methods.Add({"Ping", bus::Method::Of([](std::string) { return bus::Error{}; }), {}, {}});
  EXPECT_DEATH(newImplementerStatic(lister),
               "^failed to get test\\.ListerType\\.Ping in\\[0\\] argument name\n");
  EXPECT_DEATH(getPropsIntrospection(oneProp("p", "s", 0)), "^invalid access\n");
  EXPECT_DEATH(getPropsIntrospection(oneProp("p", "s", 4)), "^invalid access\n");
}

}  // namespace
}  // namespace dbusutil
