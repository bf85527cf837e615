// SPDX-License-Identifier: LGPL-2.1-or-later
// Introspect on a real bus: the exact document, standard readers of it, and child listing.
#include "dbusutil/service_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

#include "dbusutil/introspectable.h"
#include "tests/dbusutil/test_bus.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace hardenix::dbtest {

class Shop : public dbusutil::Implementer {
 public:
  // The sender is not a wire argument, so the signature is "s" in and "as" out. The reply holds
  // the shelf name as its single element.
  bus::Result<std::vector<std::string>> List(bus::Sender, std::string shelf) {
    return std::vector<std::string>{shelf};
  }
  // Special parameters may stand on both sides of the wire arguments; what remains is "su", as
  // busctl is expected to show.
  bus::Result<void> Buy(bus::Sender, std::string /*item*/, uint32_t /*count*/,
                        const bus::Message&) {
    return {};
  }
  std::string GetInterfaceName() const override { return "com.example.Shop"; }

  struct Sold {
    std::string item;
    std::map<std::string, bus::Variant> details;
    // The order of these pairs fixes the signal's signature: "s" followed by "a{sv}" gives
    // "sa{sv}".
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("item", &Sold::item),
                             bus::Field("details", &Sold::details));
    }
  };

  const dbusutil::TypeInfo& Describe() const override {
    // The name "count&<limit>" holds characters that XML must escape, so the tests can follow it
    // into the document and back out of a parser. List is declared before Buy, yet the document
    // lists Buy first.
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Shop>()
            .Method("List", &Shop::List, dbusutil::In{"shelf"}, dbusutil::Out{"items"})
            .Method("Buy", &Shop::Buy, dbusutil::In{"item", "count&<limit>"})
            .Signal<Sold>("Sold");
    return info;
  }
};

// A second interface on the same path.
class Till : public dbusutil::Implementer {
 public:
  bus::Result<void> Open() { return {}; }
  std::string GetInterfaceName() const override { return "com.example.Till"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info =
        dbusutil::TypeInfo::Of<Till>().Method("Open", &Till::Open);
    return info;
  }
};

// Exportable anywhere, as many times as needed.
class Leaf : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() const override { return "com.example.Leaf"; }
  const dbusutil::TypeInfo& Describe() const override {
    // No methods or signals are declared, so its interface element comes out empty.
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Leaf>();
    return info;
  }
};

}  // namespace hardenix::dbtest

namespace hardenix::dbusutil {
namespace {

// The standard interfaces' part of every document (checked byte for byte in
// introspectable_test.cpp).
std::string StandardPart() {
  // Renders the standard interfaces alone and cuts away the document type and the root tags.
  // Searching for "<node>" finds the root, because the document type contains the word node
  // without that bracketed form.
  std::string doc = introspectXml(standardInterfaces(), {});
  size_t start = doc.find("<node>") + std::string("<node>").size();
  // The length leaves out both what precedes the start and the closing root tag, so the rest can
  // be placed in the middle of a larger document.
  return doc.substr(start, doc.size() - start - std::string("</node>").size());
}

class IntrospectTest : public testing::BusTest {
 protected:
  void SetUp() override {
    // The base class must run first, since the exports below use the service it provides.
    BusTest::SetUp();
    // Two objects share one path, and their interfaces appear in the document in the order given
    // here.
    ASSERT_TRUE(service_->Export("/shop", {&shop_, &till_}));
    ASSERT_TRUE(service_->Export("/shop/b", {&leaves_[0]}));
    // Nothing is exported at /shop/a itself, yet "a" is expected among the children of /shop. It
    // is exported after /shop/b but listed before it.
    ASSERT_TRUE(service_->Export("/shop/a/deep", {&leaves_[1]}));
  }

  // Calls Introspect over the bus and returns the document. On an error reply it records a failure
  // and returns an empty string, as the fatal assertions cannot be used in a function that returns
  // a value.
  std::string Introspect(const std::string& path) {
    auto r = Call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
    if (!r) {
      ADD_FAILURE() << ErrorName(r);
      return "";
    }
    EXPECT_EQ(r->signature, "s");
    return *r->body[0].get<std::string>();
  }

  // Exported by address, so they are fixture members and last through the whole test body.
  dbtest::Shop shop_;
  dbtest::Till till_;
  dbtest::Leaf leaves_[2];
};

TEST_F(IntrospectTest, GoldenDocument) {
  // The standard interfaces come after the object's own, and child nodes come last.
  std::string want =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "\t \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">"
      R"(<node><interface name="com.example.Shop">)"
      R"(<method name="Buy"><arg name="item" type="s" direction="in"></arg>)"
      R"(<arg name="count&amp;&lt;limit&gt;" type="u" direction="in"></arg></method>)"
      R"(<method name="List"><arg name="shelf" type="s" direction="in"></arg>)"
      R"(<arg name="items" type="as" direction="out"></arg></method>)"
      R"(<signal name="Sold"><arg name="item" type="s"></arg>)"
      R"(<arg name="details" type="a{sv}"></arg></signal>)"
      R"(</interface>)"
      R"(<interface name="com.example.Till"><method name="Open"></method></interface>)" +
      StandardPart() + R"(<node name="a"></node><node name="b"></node></node>)";
  std::string got = Introspect("/shop");
  // Children come in no defined order; this registry lists them sorted by path.
  EXPECT_EQ(got, want);
}

TEST_F(IntrospectTest, StandardXmlParserReadsIt) {
  support::TempDir dir;
  support::WriteFile(dir / "shop.xml", Introspect("/shop"));
  // With "-c", the file path becomes sys.argv[1]. Positions in the search path count from 1, so
  // "arg[2]" is Buy's second argument.
  auto r = support::RunCommand({"/usr/bin/python3", "-c",
                                "import sys, xml.etree.ElementTree as ET\n"
                                "root = ET.parse(sys.argv[1]).getroot()\n"
                                "arg = root.find(\"interface/method[@name='Buy']/arg[2]\")\n"
                                "print(root.tag, len(root.findall('interface')), arg.get('name'),\n"
                                "      sorted(n.get('name') for n in root.findall('node')))\n",
                                dir / "shop.xml"});
  EXPECT_EQ(r.status, 0) << r.errors;
  // Five interfaces are the two exported ones plus the three standard ones. The argument name is
  // back in its unescaped form, which shows that the escaping survives a round trip.
  EXPECT_EQ(r.output, "node 5 count&<limit> ['a', 'b']\n");
}

TEST_F(IntrospectTest, BusctlAndGdbusReadIt) {
  // The connection's unique name is enough to address the service, so no well-known name is
  // needed.
  const std::string dest = serverConn_->UniqueName();
  auto busctl = support::RunCommand(
      {"busctl", "--address=" + bus_->Address(), "introspect", dest, "/shop", "com.example.Shop"});
  EXPECT_EQ(busctl.status, 0) << busctl.errors;
  // Columns: name, kind, signature, result signature, flags.
  auto row = [&](const std::string& name) {
    // The newline ties the match to the start of a line, and the space after the name keeps a
    // longer name from matching.
    size_t at = busctl.output.find("\n" + name + " ");
    // An empty row differs from any expected one, so a missing member fails the comparison and
    // prints the whole output.
    if (at == std::string::npos) return std::vector<std::string>{};
    // The length is one more than the text of the line and so takes in its newline, which the
    // splitting on whitespace then drops.
    std::istringstream line(busctl.output.substr(at + 1, busctl.output.find('\n', at + 1) - at));
    return std::vector<std::string>{std::istream_iterator<std::string>(line), {}};
  };
  using Row = std::vector<std::string>;
  EXPECT_EQ(row(".Buy"), (Row{".Buy", "method", "su", "-", "-"})) << busctl.output;
  EXPECT_EQ(row(".List"), (Row{".List", "method", "s", "as", "-"})) << busctl.output;
  // For a signal the argument types stand in the signature column, and the result column is a
  // dash.
  EXPECT_EQ(row(".Sold"), (Row{".Sold", "signal", "sa{sv}", "-", "-"})) << busctl.output;

  auto gdbus = support::RunCommand({"gdbus", "introspect", "--address", bus_->Address(), "--dest",
                                    dest, "--object-path", "/shop"});
  EXPECT_EQ(gdbus.status, 0) << gdbus.errors;
  // gdbus prints the type before the name, so these fragments check that both came through
  // together.
  EXPECT_NE(gdbus.output.find("List(in  s shelf,"), std::string::npos) << gdbus.output;
  EXPECT_NE(gdbus.output.find("Sold(s item,"), std::string::npos) << gdbus.output;
  EXPECT_NE(gdbus.output.find("node a {"), std::string::npos) << gdbus.output;
}

// The document is kept between calls; exporting or withdrawing another object renews the
// child list.
TEST_F(IntrospectTest, ChildListFollowsExportsAndWithdrawals) {
  // Returns the text from the first child to the end of the document, so the expected strings
  // include the root's closing tag. The root has no name attribute and cannot match. At least one
  // child must exist for the search to succeed.
  auto children = [&] {
    std::string doc = Introspect("/shop");
    return doc.substr(doc.find("<node name="));
  };
  const std::string both = R"(<node name="a"></node><node name="b"></node></node>)";
  EXPECT_EQ(children(), both);
  EXPECT_EQ(children(), both);
  dbtest::Leaf extra;
  // The document for /shop has already been produced twice, so this shows that a new export
  // reaches a document that was kept.
  ASSERT_TRUE(service_->Export("/shop/c", {&extra}));
  EXPECT_EQ(children(),
            R"(<node name="a"></node><node name="b"></node><node name="c"></node></node>)");
  ASSERT_TRUE(service_->StopExportByPath("/shop/b"));
  EXPECT_EQ(children(), R"(<node name="a"></node><node name="c"></node></node>)");
  // Withdraws by object instead of by path, and does so before the local object goes out of scope.
  ASSERT_TRUE(service_->StopExport(&extra));
  EXPECT_EQ(children(), R"(<node name="a"></node></node>)");
}

// A child with several objects below it is named once.
TEST_F(IntrospectTest, ChildWithSeveralDescendantsIsListedOnce) {
  dbtest::Leaf sibling;  // beside /shop/a/deep
  // Both /shop/a/deep and /shop/a/other reduce to the element "a" when seen from /shop.
  ASSERT_TRUE(service_->Export("/shop/a/other", {&sibling}));
  std::string doc = Introspect("/shop");
  EXPECT_EQ(doc.substr(doc.find("<node name=")),
            R"(<node name="a"></node><node name="b"></node></node>)");
  ASSERT_TRUE(service_->StopExport(&sibling));
}

// Introspect answers the object's own children only; an intermediate path is not served.
TEST_F(IntrospectTest, IntermediatePathIsNotServed) {
  // The path appears as a child of /shop but has no object of its own, so the call is answered
  // with the unknown object error.
  EXPECT_EQ(ErrorName(Call("/shop/a", "org.freedesktop.DBus.Introspectable", "Introspect")),
            bus::kErrorUnknownObject);
  std::string deep = Introspect("/shop/a/deep");
  EXPECT_NE(deep.find(R"(<interface name="com.example.Leaf"></interface>)"), std::string::npos)
      << deep;
}

class ChildrenTest : public testing::BusTest {
 protected:
  // Asks the exported object directly, without a bus call. The marker for a missing object cannot
  // be mistaken for an object without children, which gives an empty list.
  std::vector<std::string> ChildrenOf(const std::string& path) {
    auto object = StateOf(*service_).ObjectAt(path);
    if (!object) return {"(not exported)"};
    auto children = object->getChildren();
    // Sorted because the order of children is not defined.
    std::sort(children.begin(), children.end());
    return children;
  }
  void ExportAll(const std::vector<std::string>& paths) {
    // Sized before any address is taken, because growing the vector later would move the elements
    // while the service holds pointers to them. For the same reason a test should call this once.
    leaves_.resize(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      // A fatal failure here leaves this helper but not the calling test.
      ASSERT_TRUE(service_->Export(paths[i], {&leaves_[i]})) << paths[i];
    }
  }
  std::vector<dbtest::Leaf> leaves_;
};

using Names = std::vector<std::string>;

TEST_F(ChildrenTest, FirstElementOfDeeperPathsEachOnceAndNotMerePrefixes) {
  // From /P, the paths /P/b/c and /P/b/d both give "b", and /P/x gives "x". /Pab shares the
  // leading characters but is not below /P, so it adds nothing.
  ExportAll({"/P", "/P/b/c", "/P/b/d", "/P/x", "/Pab"});
  EXPECT_EQ(ChildrenOf("/P"), (Names{"b", "x"}));
  EXPECT_EQ(ChildrenOf("/P/x"), Names{});
  EXPECT_EQ(ChildrenOf("/Pab"), Names{});
}

TEST_F(ChildrenTest, RootListsTheFirstElementOfEveryOtherPath) {
  // The root already ends in a slash, unlike other paths, so it is a case of its own. /P and
  // /P/b/c give "P" once, /q/r gives "q", and the root does not list itself.
  ExportAll({"/", "/P", "/P/b/c", "/Pab", "/q/r"});
  EXPECT_EQ(ChildrenOf("/"), (Names{"P", "Pab", "q"}));
}

}  // namespace
}  // namespace hardenix::dbusutil
