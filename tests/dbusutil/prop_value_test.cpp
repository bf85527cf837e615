// SPDX-License-Identifier: LGPL-2.1-or-later
#include "hardenix/dbusutil/prop_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hardenix::dbusutil {
namespace {

// A record with the wire signature (si), used below for nested conversion, comparison, decoding
// and zero values.
struct Pair {
  std::string name;
  int32_t count = 0;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("name", &Pair::name), bus::Field("count", &Pair::count));
  }
};

TEST(Value, CarriesTypeAndWireForm) {
  Value v = int32_t{5};
  ASSERT_NE(v.As<int32_t>(), nullptr);
  EXPECT_EQ(*v.As<int32_t>(), 5);
  // As gives a pointer only for the exact stored type; it does not widen, so int64 yields null for
  // an int32.
  EXPECT_EQ(v.As<int64_t>(), nullptr);
  EXPECT_TRUE(v.HasType(ValueTypeOf<int32_t>()));
  EXPECT_EQ(v.type().Signature(), "i");
  EXPECT_EQ(v.ToVariant(), bus::Variant::Int32(5));

  // A string literal is stored as std::string, not as a pointer to characters.
  Value s = "x";
  ASSERT_NE(s.As<std::string>(), nullptr);
  EXPECT_EQ(s.ToVariant(), bus::Variant::String("x"));

  Value rec = Pair{"a", 3};
  EXPECT_EQ(rec.type().Signature(), "(si)");
  EXPECT_EQ(rec.ToVariant(),
            bus::Variant::Struct({bus::Variant::String("a"), bus::Variant::Int32(3)}));
  // A Value without content is a state of its own and turns into an empty variant instead of
  // failing.
  EXPECT_TRUE(Value().empty());
  EXPECT_TRUE(Value().ToVariant().empty());
}

TEST(Value, ComparesDeeply) {
  using Strings = std::vector<std::string>;
  using Table = std::map<std::string, std::vector<int32_t>>;
  EXPECT_EQ(Value(Strings{"a", "b"}), Value(Strings{"a", "b"}));
  EXPECT_NE(Value(Strings{"a", "b"}), Value(Strings{"a", "c"}));
  EXPECT_NE(Value(Strings{"a"}), Value(Strings{"a", "b"}));
  EXPECT_EQ(Value(Table{{"k", {1, 2}}}), Value(Table{{"k", {1, 2}}}));
  EXPECT_NE(Value(Table{{"k", {1, 2}}}), Value(Table{{"k", {1, 3}}}));
  EXPECT_EQ(Value(Pair{"a", 1}), Value(Pair{"a", 1}));
  EXPECT_NE(Value(Pair{"a", 1}), Value(Pair{"a", 2}));
  EXPECT_NE(Value(int32_t{5}), Value(int64_t{5}));  // same number, other type
  // The text is the same, but a string and an object path are different bus types.
  EXPECT_NE(Value(std::string("/a")), Value(bus::ObjectPath{"/a"}));
  EXPECT_EQ(Value(), Value());
  // Empty is not the same as holding a false value.
  EXPECT_NE(Value(), Value(false));
}

struct ConvertCase {
  const char* what;
  Value from;
  // A reference is enough, because ValueTypeOf returns the same descriptor for a type each time.
  const ValueType& to;
  // nullopt means that the conversion is refused.
  std::optional<Value> want;
};

TEST(ConvertValue, NumbersAndTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers wrap as in a C++ cast: -1 becomes 4294967295 as uint32. Doubles are cut towards zero,
  // 3.9 to 3 and -2.5 to -2, but are refused when out of range or NaN, where a plain cast would be
  // undefined. Texts become paths or signatures only if they are well formed: "a/b" lacks the
  // leading slash.
  const ConvertCase cases[] = {
      {"same type", int32_t{7}, ValueTypeOf<int32_t>(), Value(int32_t{7})},
      {"widening", int32_t{-7}, ValueTypeOf<int64_t>(), Value(int64_t{-7})},
      {"narrowing", int64_t{7}, ValueTypeOf<int32_t>(), Value(int32_t{7})},
      {"wraps", int32_t{-1}, ValueTypeOf<uint32_t>(), Value(uint32_t{4294967295u})},
      {"byte", uint8_t{200}, ValueTypeOf<int16_t>(), Value(int16_t{200})},
      {"to double", uint64_t{3}, ValueTypeOf<double>(), Value(3.0)},
      {"truncates", 3.9, ValueTypeOf<int32_t>(), Value(int32_t{3})},
      {"negative double", -2.5, ValueTypeOf<int16_t>(), Value(int16_t{-2})},
      {"too big", 1e20, ValueTypeOf<int32_t>(), std::nullopt},
      {"negative to unsigned", -1.0, ValueTypeOf<uint64_t>(), std::nullopt},
      {"nan", nan, ValueTypeOf<int64_t>(), std::nullopt},
      {"string to path", "/a/b", ValueTypeOf<bus::ObjectPath>(), Value(bus::ObjectPath{"/a/b"})},
      {"bad path", "a/b", ValueTypeOf<bus::ObjectPath>(), std::nullopt},
      {"path to string", bus::ObjectPath{"/x"}, ValueTypeOf<std::string>(), Value("/x")},
      {"string to signature", "a{sv}", ValueTypeOf<bus::Signature>(),
       Value(bus::Signature{"a{sv}"})},
      {"bad signature", "a{", ValueTypeOf<bus::Signature>(), std::nullopt},
      {"bool is no number", true, ValueTypeOf<int32_t>(), std::nullopt},
      {"number is no bool", int32_t{1}, ValueTypeOf<bool>(), std::nullopt},
      {"string is no number", "1", ValueTypeOf<int32_t>(), std::nullopt},
      {"number is no string", int32_t{1}, ValueTypeOf<std::string>(), std::nullopt},
      {"lists do not convert", std::vector<int32_t>{1}, ValueTypeOf<std::vector<int64_t>>(),
       std::nullopt},
      {"empty value", Value(), ValueTypeOf<int32_t>(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Value comparison includes the type, so a result that had the right number but kept the
    // source type would fail here.
    EXPECT_EQ(ConvertValue(c.from, c.to), c.want) << c.what;
  }
}

TEST(ValueType, DecodesBusValues) {
  auto rec = ValueTypeOf<Pair>().FromBus(
      bus::Variant::Struct({bus::Variant::String("n"), bus::Variant::Int32(4)}));
  ASSERT_TRUE(rec.ok());
  ASSERT_NE(rec->As<Pair>(), nullptr);
  EXPECT_EQ(rec->As<Pair>()->name, "n");
  EXPECT_EQ(rec->As<Pair>()->count, 4);

  // One field is missing, and decoding fails as a whole instead of leaving count at its default.
  auto bad = ValueTypeOf<Pair>().FromBus(bus::Variant::Struct({bus::Variant::String("n")}));
  ASSERT_FALSE(bad.ok());
  // The text names the signature that arrived, "(s)", and the C++ type that was wanted, written
  // with dots.
  EXPECT_EQ(bad.error().text(),
            "cannot decode a value of signature \"(s)\" into hardenix.dbusutil.(anonymous "
            "namespace).Pair");

  auto list = ValueTypeOf<std::vector<std::string>>().FromBus(
      bus::ToVariant(std::vector<std::string>{"a"}));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, Value(std::vector<std::string>{"a"}));
}

TEST(ValueType, MakesZero) {
  EXPECT_EQ(ValueTypeOf<std::string>().Zero(), Value(""));
  // A record's zero is its default-constructed form, with count 0.
  EXPECT_EQ(ValueTypeOf<Pair>().Zero(), Value(Pair{}));
  EXPECT_EQ(&ValueTypeOf<int32_t>(), &ValueTypeOf<int>());  // one descriptor per type
}

// Checked at compile time and through nesting: map, then list, then record.
static_assert(BusMapped<std::map<std::string, std::vector<Pair>>>);
static_assert(BusMapped<std::tuple<int32_t, bus::Variant>>);
// char is a type of its own in C++, distinct from uint8_t, which is mapped as the byte.
static_assert(!BusMapped<char>);
// D-Bus has only a double-precision type, and the missing mapping of float carries over to a list
// of it.
static_assert(!BusMapped<std::vector<float>>);
// D-Bus does not allow a struct without fields.
static_assert(!BusMapped<std::tuple<>>);
// A record is mapped only when each of its fields is.
struct HoldsChar {
  // The one field without a mapping is enough to exclude the whole record.
  char c;
  static constexpr auto BusFields() { return std::make_tuple(bus::Field("c", &HoldsChar::c)); }
};
static_assert(!BusMapped<HoldsChar>);
// The exclusion passes on from the record to a container of it.
static_assert(!BusMapped<std::vector<HoldsChar>>);

}  // namespace
}  // namespace hardenix::dbusutil
