// SPDX-License-Identifier: LGPL-2.1-or-later
// Which paths a connection serves, over a real private dbus-daemon: only the exported ones.
// sd-bus keeps the paths above an exported one as well, and would answer some calls there
// itself (Introspect, a Properties call with bad arguments); none of that reaches a caller.
#include <gtest/gtest.h>

#include "hardenix/bus/connection.h"
#include "tests/bus/bus_pair.h"

namespace hardenix::paths_test {
namespace {

using bus::Variant;

constexpr char kIface[] = "com.example.Paths";
constexpr char kExported[] = "/shop/a/deep";
constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

class PathsTest : public ::testing::Test {
 protected:
  void Export() {
    ASSERT_TRUE(pair_.server->Export(
        kExported, kIface,
        {{"Ping", bus::Method::Of([] { return bus::Result(std::string("pong")); })}}));
  }

  // The error name of a call, "" for a reply.
  std::string ErrorOf(const std::string& path, const std::string& iface, const std::string& member,
                      std::vector<Variant> args = {}) {
    auto got = pair_.Call(path, iface, member, std::move(args));
    if (got.ok()) return "";
    return got.error().received() ? got.error().name() : got.error().text();
  }

  bus_test::BusPair pair_;
};

TEST_F(PathsTest, OnlyExportedPathsAreServed) {
  Export();
  ASSERT_EQ(ErrorOf(kExported, kIface, "Ping"), "");  // the export has reached the I/O thread
  struct Case {
    const char* path;
    const char* iface;
    const char* member;
    std::vector<Variant> args;
  };
  const Case unknown[] = {
      {"/", kIntrospectable, "Introspect", {}},
      {"/shop", kIntrospectable, "Introspect", {}},
      {"/shop/a", kIntrospectable, "Introspect", {}},
      {"/shop/a", kProperties, "GetAll", {Variant::String(kIface)}},
      {"/shop/a", kProperties, "Get", {}},
      {"/shop/a", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", {}},
      {"/shop/a/deep/below", kIntrospectable, "Introspect", {}},
      {"/shop/a/deep/below", kProperties, "Get", {Variant::Int32(1)}},
      {"/shop/a/deep/below", kIface, "Ping", {}},
      {"/shop/b", kIface, "Ping", {}},
  };
  for (const Case& c : unknown) {
    EXPECT_EQ(ErrorOf(c.path, c.iface, c.member, c.args), bus::kErrorUnknownObject)
        << c.path << " " << c.iface << "." << c.member;
  }
  EXPECT_EQ(ErrorOf(kExported, kProperties, "Get", {}), bus::kErrorUnknownInterface);
  EXPECT_EQ(ErrorOf("/shop/a", "org.freedesktop.DBus.Peer", "Ping"), "");  // on every path

  // Withdrawn, and served again.
  ASSERT_TRUE(pair_.server->Unexport(kExported, kIface));
  EXPECT_EQ(ErrorOf(kExported, kIface, "Ping"), bus::kErrorUnknownObject);
  EXPECT_EQ(ErrorOf("/shop/a", kIntrospectable, "Introspect"), bus::kErrorUnknownObject);
  Export();
  EXPECT_EQ(ErrorOf(kExported, kIface, "Ping"), "");
}

}  // namespace
}  // namespace hardenix::paths_test
