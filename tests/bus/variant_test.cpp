// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed layer and dynamic values: signatures of every mapped C++ type, round trips through
// Variant, rejection of wrong shapes, the signature grammar and the name rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/method.h"
#include "hardenix/bus/traits.h"
#include "hardenix/bus/variant.h"

namespace hardenix::bus {
namespace {

// A record mapped to a D-Bus struct. BusFields lists the members in wire order, so two int32_t
// members give "(ii)"; adding, removing or reordering fields there can change the signature that
// peers see.
struct Point {
  int32_t x = 0;
  int32_t y = 0;
  static constexpr auto BusFields() {
    return std::make_tuple(Field("x", &Point::x), Field("y", &Point::y));
  }
  // ExpectRoundTrip compares the value read back with the original, so the type needs equality.
  bool operator==(const Point&) const = default;
};

// A record holding another record: points takes its element type from Point's own BusFields and
// becomes "a(ii)", which makes the whole "(sa(ii)a{sv})".
struct Shape {
  std::string name;
  std::vector<Point> points;
  std::map<std::string, Variant> extra;
  static constexpr auto BusFields() {
    return std::make_tuple(Field("name", &Shape::name), Field("points", &Shape::points),
                           Field("extra", &Shape::extra));
  }
  bool operator==(const Shape&) const = default;
};

using Nested = std::map<std::string, std::vector<std::tuple<int32_t, Variant>>>;

TEST(TraitsTest, SignaturesOfEveryType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {SignatureOf<bool>(), "b"},
      {SignatureOf<uint8_t>(), "y"},
      {SignatureOf<int16_t>(), "n"},
      {SignatureOf<uint16_t>(), "q"},
      {SignatureOf<int32_t>(), "i"},
      {SignatureOf<uint32_t>(), "u"},
      {SignatureOf<int64_t>(), "x"},
      {SignatureOf<uint64_t>(), "t"},
      {SignatureOf<double>(), "d"},
      {SignatureOf<std::string>(), "s"},
      {SignatureOf<ObjectPath>(), "o"},
      {SignatureOf<Signature>(), "g"},
      {SignatureOf<Variant>(), "v"},
      {SignatureOf<UnixFd>(), "h"},
      {SignatureOf<std::vector<std::string>>(), "as"},
      {SignatureOf<std::vector<std::vector<uint8_t>>>(), "aay"},
      {SignatureOf<std::map<std::string, Variant>>(), "a{sv}"},
      {SignatureOf<std::tuple<int32_t, std::string, bool>>(), "(isb)"},
      {SignatureOf<Nested>(), "a{sa(iv)}"},
      {SignatureOf<Point>(), "(ii)"},
      {SignatureOf<Shape>(), "(sa(ii)a{sv})"},
      {SignatureOf<std::map<uint32_t, Shape>>(), "a{u(sa(ii)a{sv})}"},
  };
  // Besides the exact text, each signature must pass the library's own grammar check as exactly
  // one complete type, which ties the typed layer to the parser.
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
    EXPECT_TRUE(signature::IsSingleComplete(got)) << got;
  }
}

// T needs a default constructor, to have something to read into, and operator==. A failed ASSERT
// here leaves only this helper; the calling test goes on with its next value.
template <class T>
void ExpectRoundTrip(const T& value) {
  Variant v = ToVariant(value);
  EXPECT_EQ(v.signature(), SignatureOf<T>());
  T back{};
  // Stops here on failure, since comparing a value that was never filled in would say nothing.
  ASSERT_TRUE(FromVariant(v, back)) << v.DebugString();
  EXPECT_TRUE(back == value) << v.DebugString();
  // Boxing keeps the value intact as well.
  Variant boxed;
  // MakeVariant wraps the value in a layer of type v, and reading into a Variant takes that layer
  // off again. For true, the box is "v <b true>" and the result is "b true", the same as ToVariant
  // gives.
  ASSERT_TRUE(FromVariant(MakeVariant(value), boxed));
  EXPECT_EQ(boxed, v);
}

TEST(TraitsTest, RoundTripsThroughVariant) {
  ExpectRoundTrip(true);
  // The integers sit at or near the ends of their ranges, where a conversion of the wrong width or
  // sign would change the number.
  ExpectRoundTrip(uint8_t{255});
  ExpectRoundTrip(int16_t{-32768});
  ExpectRoundTrip(uint16_t{65535});
  ExpectRoundTrip(int32_t{-7});
  // Above the int32_t maximum of 2147483647, so passing through a signed 32-bit number would show.
  ExpectRoundTrip(uint32_t{4000000000u});
  ExpectRoundTrip(int64_t{-(int64_t{1} << 62)});
  ExpectRoundTrip(uint64_t{~uint64_t{0}});
  ExpectRoundTrip(2.5);
  // Bytes outside ASCII and a newline must come through unchanged; escaping belongs to DebugString
  // only.
  ExpectRoundTrip(std::string("grüße\n"));
  ExpectRoundTrip(ObjectPath{"/a/b"});
  ExpectRoundTrip(Signature{"a{sv}"});
  ExpectRoundTrip(Variant::Boxed(Variant::Int32(3)));
  // An empty container has no element to take a type from, so the signature "as" must come from
  // the C++ type.
  ExpectRoundTrip(std::vector<std::string>{});
  ExpectRoundTrip(std::vector<std::string>{"a", "", "c"});
  ExpectRoundTrip(std::map<std::string, Variant>{});
  ExpectRoundTrip(std::map<std::string, Variant>{{"k", Variant::String("v")}});
  ExpectRoundTrip(std::make_tuple(int32_t{1}, std::string("x"), false));
  // The entry "b" holds an empty array inside a filled map, so the inner element type must survive
  // without elements too.
  ExpectRoundTrip(Nested{{"a", {{1, Variant::Bool(true)}, {2, Variant::Double(0.5)}}}, {"b", {}}});
  ExpectRoundTrip(Point{3, -4});
  ExpectRoundTrip(Shape{"tri", {{0, 0}, {1, 0}, {0, 1}}, {{"color", MakeVariant(uint32_t{7})}}});
}

TEST(TraitsTest, UnixFdSharesItsDuplicate) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UnixFd fd = UnixFd::Dup(fds[0]);
  // Both pipe ends are closed before fd is used, so what follows works on the duplicate and not on
  // the original descriptor.
  close(fds[0]);
  close(fds[1]);
  ASSERT_GE(fd.get(), 0);
  // The duplicate must be close-on-exec, otherwise a program started by exec would inherit it.
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  ExpectRoundTrip(fd);
  // An invalid descriptor gives an invalid UnixFd, with no exception.
  EXPECT_EQ(UnixFd::Dup(-1).get(), -1);
}

// Each case tries to read a value into a type whose shape it does not have.
TEST(TraitsTest, WrongShapeIsRejected) {
  const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
      {"int as string",
       [] {
         std::string s;
         return FromVariant(Variant::Int32(1), s);
       }},
      {"uint32 as int32",
       [] {
         // The number 1 would fit, but the types must match exactly: u is not converted to i.
         int32_t i;
         return FromVariant(Variant::Uint32(1), i);
       }},
      {"path as string",
       [] {
         // Paths and strings both hold text, yet o and s are different types in both directions.
         std::string s;
         return FromVariant(Variant::Path("/"), s);
       }},
      {"string as path",
       [] {
         ObjectPath p;
         return FromVariant(Variant::String("/"), p);
       }},
      {"empty as int",
       [] {
         // A default Variant holds no value, so it matches no type, and the number is not read as
         // 0.
         int32_t i;
         return FromVariant(Variant(), i);
       }},
      {"int as variant",
       [] {
         // A Variant target takes only type v, not just any value. The int would have to be boxed
         // first.
         Variant v;
         return FromVariant(Variant::Int32(1), v);
       }},
      {"as as ai",
       [] {
         std::vector<int32_t> v;
         return FromVariant(ToVariant(std::vector<std::string>{"x"}), v);
       }},
      {"array with a wrong element",
       [] {
         // The array says "ai" but its second element is a string. Building it succeeds, so the
         // reader must check the elements and not just the signature.
         std::vector<int32_t> v;
         return FromVariant(Variant::Array("i", {Variant::Int32(1), Variant::String("x")}), v);
       }},
      {"dict with odd entries",
       [] {
         // Dict entries are a flat list of key, value, key, value. A single child is a key without
         // its value.
         std::map<std::string, int32_t> m;
         return FromVariant(Variant::Dict("s", "i", {Variant::String("k")}), m);
       }},
      {"struct with a missing field",
       [] {
         // The struct is "(i)" while Point needs "(ii)"; the missing field is not filled with its
         // default.
         Point p;
         Variant v = Variant::Struct({Variant::Int32(1)});
         return FromVariant(v, p);
       }},
      {"record from a lying struct",
       [] {
         Point p;
         Variant v = ToVariant(Point{1, 2});
         // Holds both numbers of Point{1, 2}, but as "ai" instead of "(ii)".
         Variant liar = Variant::Array("i", v.children());  // right children, wrong type
         return FromVariant(liar, p);
       }},
      {"tuple arity",
       [] {
         std::tuple<int32_t, int32_t> t;
         return FromVariant(ToVariant(std::make_tuple(int32_t{1})), t);
       }},
  };
  for (const auto& [name, attempt] : cases) EXPECT_FALSE(attempt()) << name;
}

TEST(VariantTest, ContainersAndAccessors) {
  // One entry contributes two children, the key and then the value. With value type v, the value
  // itself must be boxed, which MakeVariant does.
  Variant dict = Variant::Dict("s", "v", {Variant::String("a"), MakeVariant(int32_t{1})});
  EXPECT_EQ(dict.signature(), "a{sv}");
  EXPECT_EQ(dict.children().size(), 2u);
  // Each Boxed adds one layer and each inner() removes one, so two calls reach the byte.
  Variant boxed = Variant::Boxed(Variant::Boxed(Variant::Byte(9)));
  EXPECT_EQ(boxed.inner().inner(), Variant::Byte(9));
  // inner() of something that is not a box gives an empty Variant.
  EXPECT_TRUE(Variant::Int32(1).inner().empty());
  EXPECT_EQ(Variant::Struct({Variant::Int32(1), Variant::Path("/")}).signature(), "(io)");
  // The type is part of equality: the same number or text under another type is a different value.
  EXPECT_NE(Variant::Int32(1), Variant::Uint32(1));
  EXPECT_NE(Variant::String("/"), Variant::Path("/"));
  // This holds even for empty arrays, which differ by their element type alone.
  EXPECT_NE(Variant::Array("i", {}), Variant::Array("s", {}));
}

// Arrays of fixed-size numbers have one form, packed, however they are made: one buffer of
// the element type, no Variant per element.
TEST(VariantTest, ArraysOfFixedSizeNumbersArePacked) {
  // The same two numbers, once as Variants and once as a plain vector, must end up equal in type,
  // content and form.
  const Variant fromElements = Variant::Array("i", {Variant::Int32(1), Variant::Int32(-2)});
  const Variant fromVector = Variant::Array(std::vector<int32_t>{1, -2});
  EXPECT_EQ(fromElements, fromVector);
  EXPECT_EQ(fromVector, ToVariant(std::vector<int32_t>{1, -2}));
  EXPECT_TRUE(fromElements.packed());
  // The numbers live in the typed buffer, so children() is empty although the array has two
  // elements. Code that walks children must handle packed arrays separately.
  EXPECT_TRUE(fromElements.children().empty());
  // get returns a pointer, checked here before the next line dereferences it.
  ASSERT_NE(fromElements.get<std::vector<int32_t>>(), nullptr);
  EXPECT_EQ(*fromElements.get<std::vector<int32_t>>(), (std::vector<int32_t>{1, -2}));
  // An empty array of numbers is the same value whichever way it was made, and it still knows its
  // element type: y differs from q.
  EXPECT_EQ(Variant::Array("y", {}), ToVariant(std::vector<uint8_t>{}));
  EXPECT_NE(Variant::Array("y", {}), Variant::Array("q", {}));
  EXPECT_EQ(fromVector.DebugString(), "ai [1, -2]");
  EXPECT_EQ(ToVariant(std::vector<double>{0.5}).DebugString(), "ad [0.5]");

  // Not packed: other element types, and elements that do not match the signature.
  EXPECT_FALSE(Variant::Array("b", {Variant::Bool(true)}).packed());
  EXPECT_FALSE(Variant::Array("s", {}).packed());
  // One uint32 among the int32 elements keeps the whole array unpacked. Both elements stay as
  // Variants, so the mismatch is still there to be found on reading.
  const Variant liar = Variant::Array("i", {Variant::Int32(1), Variant::Uint32(2)});
  EXPECT_FALSE(liar.packed());
  EXPECT_EQ(liar.children().size(), 2u);

  // Each typed array of a fixed-size number takes its packed form back.
  std::vector<uint64_t> big;
  EXPECT_TRUE(FromVariant(ToVariant(std::vector<uint64_t>{UINT64_MAX}), big));
  EXPECT_EQ(big, std::vector<uint64_t>{UINT64_MAX});
  // Both types are 16 bits wide and 1 fits in either, but "aq" is not "an", so the buffer is not
  // reinterpreted.
  std::vector<int16_t> small;
  EXPECT_FALSE(FromVariant(ToVariant(std::vector<uint16_t>{1}), small));
}

TEST(VariantTest, DebugString) {
  // The signature appears once in front, and the elements follow without types of their own.
  EXPECT_EQ(ToVariant(std::vector<std::string>{"a", "b"}).DebugString(), "as [\"a\", \"b\"]");
  EXPECT_EQ(Variant::Byte(65).DebugString(), "y 65");
  // A quote gets a backslash and the newline, byte 10, is written as \x0a. With the C++ escapes
  // removed, the wanted text is s "q\"\x0a".
  EXPECT_EQ(Variant::String("q\"\n").DebugString(), "s \"q\\\"\\x0a\"");
  // Inside a box the type is printed again, because v alone does not tell what it holds.
  EXPECT_EQ(MakeVariant(true).DebugString(), "v <b true>");
  EXPECT_EQ(ToVariant(std::map<std::string, int32_t>{{"k", 1}}).DebugString(), "a{si} {\"k\": 1}");
  EXPECT_EQ(ToVariant(Point{1, 2}).DebugString(), "(ii) (1, 2)");
  EXPECT_EQ(Variant().DebugString(), "<empty>");
}

// Numbers print as a default-formatted stream prints them: integers in full, doubles with six
// significant digits.
TEST(VariantTest, DebugStringOfNumbers) {
  // Doubles can lose digits: 1234567 prints as 1.23457e+06, so the text cannot be read back
  // exactly. 3.0 prints as 3, and only the leading d tells it from an integer.
  const std::pair<Variant, std::string> cases[] = {
      {Variant::Int16(-32768), "n -32768"},
      {Variant::Uint16(65535), "q 65535"},
      {Variant::Int32(-7), "i -7"},
      {Variant::Uint32(4294967295u), "u 4294967295"},
      {Variant::Int64(INT64_MIN), "x -9223372036854775808"},
      {Variant::Uint64(UINT64_MAX), "t 18446744073709551615"},
      {Variant::Double(0.1), "d 0.1"},
      {Variant::Double(-2.5), "d -2.5"},
      {Variant::Double(1234567.0), "d 1.23457e+06"},
      {Variant::Double(3.0), "d 3"},
      {Variant::Double(1e-5), "d 1e-05"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.DebugString(), text);
}

TEST(SignatureTest, Grammar) {
  // The flag says whether the text is valid. A signature may be empty or a run of several types. A
  // dict entry needs an array around it, a basic type as key and exactly one value. At the limits,
  // 32 nested arrays pass and 33 fail, 33 nested structs fail, and so do 256 characters, one over
  // the D-Bus maximum of 255.
  const std::vector<std::pair<std::string, bool>> valid = {
      {"", true},
      {"i", true},
      {"sa{sv}", true},
      {"a(ia{s(xv)})", true},
      {"aaaai", true},
      {"h", true},
      {"(i)(s)", true},
      {"a{", false},
      {"a", false},
      {"()", false},
      {"(i", false},
      {"i)", false},
      {"{sv}", false},
      {"a{vs}", false},
      {"a{s}", false},
      {"a{sss}", false},
      {"a{(i)s}", false},
      {"z", false},
      {"a{sv", false},
      {"(a)", false},
      {std::string(33, 'a') + "i", false},
      {std::string(32, 'a') + "i", true},
      {std::string(33, '(') + "i" + std::string(33, ')'), false},
      {std::string(256, 'i'), false},
  };
  for (const auto& [sig, ok] : valid) EXPECT_EQ(signature::IsValid(sig), ok) << sig;

  EXPECT_TRUE(signature::IsSingleComplete("a{sa(iv)}"));
  // Stricter than IsValid: a run of two types, or the empty signature, is not one complete type.
  EXPECT_FALSE(signature::IsSingleComplete("ii"));
  EXPECT_FALSE(signature::IsSingleComplete(""));
  // Cuts only between top-level types: an array stays with its element and a bracketed group stays
  // whole.
  EXPECT_EQ(signature::Split("ia{sv}(ss)av"),
            (std::vector<std::string>{"i", "a{sv}", "(ss)", "av"}));
  // No types give an empty list, not a list holding one empty string.
  EXPECT_TRUE(signature::Split("").empty());
}

TEST(NamesTest, DBusRules) {
  EXPECT_TRUE(IsValidObjectPath("/"));
  EXPECT_TRUE(IsValidObjectPath("/com/velmor/daemon_1"));
  // In turn: empty, no leading slash, a trailing slash, an empty element, and two characters
  // outside letters, digits and underscore.
  for (const char* bad : {"", "a", "/a/", "//a", "/a-b", "/a.b"}) {
    EXPECT_FALSE(IsValidObjectPath(bad)) << bad;
  }
  // The explicit length keeps the NUL byte and the b after it in the string. A check that stopped
  // at the NUL would see only "/a" and accept it.
  EXPECT_FALSE(IsValidObjectPath(std::string("/a\0b", 4)));
  EXPECT_TRUE(IsValidInterfaceName("com.velmor.daemon.Hardenix"));
  // An interface name needs at least two elements, none of them empty or starting with a digit,
  // and no hyphens.
  for (const char* bad : {"", "com", "com..x", ".com.x", "com.1x", "com.x-y"}) {
    EXPECT_FALSE(IsValidInterfaceName(bad)) << bad;
  }
  EXPECT_TRUE(IsValidMemberName("GetLabel"));
  // A member name is a single element, so a dot is refused as well.
  for (const char* bad : {"", "1a", "a.b", "a-b"}) EXPECT_FALSE(IsValidMemberName(bad)) << bad;
  EXPECT_TRUE(IsValidBusName("com.velmor.daemon.Hardenix"));
  // In a unique name, after the colon, elements may start with a digit.
  EXPECT_TRUE(IsValidBusName(":1.42"));
  // Bus names allow the hyphen that interface names refuse: the same text fails the interface
  // check above.
  EXPECT_TRUE(IsValidBusName("com.x-y"));
  for (const char* bad : {"", "com", ":", "a..b"}) EXPECT_FALSE(IsValidBusName(bad)) << bad;
}

TEST(ErrorTest, MethodSignatures) {
  // Sender and Message are not arguments on the wire, so InSignature leaves them out and only the
  // int and the string list remain: "ias". The returned tuple stands for two separate out-values,
  // hence "sy" without brackets.
  Method m = Method::Of([](Sender, int32_t, const std::vector<std::string>&, const Message&) {
    return Result(std::make_tuple(std::string(), uint8_t{0}));
  });
  EXPECT_TRUE(m.busMethod);
  EXPECT_EQ(m.InSignature(), "ias");
  EXPECT_EQ(m.OutSignature(), "sy");
  // Returning a plain int instead of a Result makes this something other than a bus method.
  EXPECT_FALSE(Method::Of([] { return 1; }).busMethod);

  // A Result of the out-values: none, one, or a tuple of them.
  struct Case {
    Method method;
    const char* want;
  };
  // The out signature comes from the declared return type. The last lambda would return an error
  // if called, yet its signature is still "sy".
  const Case results[] = {
      {Method::Of([](int32_t) { return Result<void>(); }), ""},
      {Method::Of([] { return Result<std::string>(std::string()); }), "s"},
      {Method::Of([] { return Result<std::tuple<std::string, uint8_t>>(Error::Failed("")); }),
       "sy"},
  };
  for (const Case& c : results) {
    EXPECT_TRUE(c.method.busMethod) << c.want;
    EXPECT_EQ(c.method.OutSignature(), c.want);
  }
}

// Each kind of Error: the error reply that answers a call failed with it (name and body), its
// readable text, and what it tells of its origin.
TEST(ErrorTest, KindsAndTheirReplies) {
  // name and body describe the reply; text is for people. Among the rows, named is set only for
  // Named with a non-empty name, and received only for Received.
  struct Case {
    const char* what;
    Error err;
    std::string name;
    std::vector<Variant> body;
    std::string text;
    bool named;
    bool received;
  };
  // The text is the first body value if that is a string, even an empty one, and otherwise the
  // error name. So Failed("") has an empty text, while Named("a.B") without a message, having no
  // body, reads "a.B".
  const Case cases[] = {
      {"plain: Failed",
       Error::Failed("why"),
       kErrorFailed,
       {Variant::String("why")},
       "why",
       false,
       false},
      {"plain with an empty text",
       Error::Failed(""),
       kErrorFailed,
       {Variant::String("")},
       "",
       false,
       false},
      {"empty name: a plain failure",
       Error::Named("", "why"),
       kErrorFailed,
       {Variant::String("why")},
       "why",
       false,
       false},
      {"named", Error::Named("a.B", "why"), "a.B", {Variant::String("why")}, "why", true, false},
      {"named without message: empty body, the name as text",
       Error::Named("a.B"),
       "a.B",
       {},
       "a.B",
       true,
       false},
      {"received: as it came",
       Error::Received("a.B", {Variant::Int32(3)}),
       "a.B",
       {Variant::Int32(3)},
       "a.B",
       false,
       true},
      {"received: the first body string is the text",
       Error::Received("a.B", {Variant::String("gone"), Variant::Int32(1)}),
       "a.B",
       {Variant::String("gone"), Variant::Int32(1)},
       "gone",
       false,
       true},
      {"received: a string after another value is no text",
       Error::Received("a.B", {Variant::Int32(1), Variant::String("x")}),
       "a.B",
       {Variant::Int32(1), Variant::String("x")},
       "a.B",
       false,
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.name(), c.name) << c.what;
    EXPECT_EQ(c.err.body(), c.body) << c.what;
    EXPECT_EQ(c.err.text(), c.text) << c.what;
    EXPECT_EQ(c.err.named(), c.named) << c.what;
    EXPECT_EQ(c.err.received(), c.received) << c.what;
  }
  // The kind is part of an Error's identity: the same reply from another origin is another error.
  EXPECT_NE(Error::Failed("why"), Error::Named(kErrorFailed, "why"));
  // Name, body and text are all alike here; only the origin differs.
  EXPECT_NE(Error::Named("a.B", "why"), Error::Received("a.B", {Variant::String("why")}));
  EXPECT_EQ(Error::Named("a.B", "why"), Error::Named("a.B", "why"));
}

TEST(ResultTest, ValueOrErrorAndCheckedAccess) {
  Result<std::string> value(std::string("v"));
  // The const reference selects the const forms of * and -> on the same object.
  const Result<std::string>& constValue = value;
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(*constValue, "v");
  EXPECT_EQ(constValue->size(), 1u);
  EXPECT_THROW((void)value.error(), BadResultAccess);

  const Result<std::string> failed(Error::Failed("gone"));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "gone");
  // Caught by hand instead of with EXPECT_THROW, so that the message can be checked too.
  try {
    (void)failed.value();
    // Reached only if value() does not throw; without it the test would then pass unnoticed.
    ADD_FAILURE() << "value() of a failure returned";
  } catch (const BadResultAccess& e) {
    // The message carries the text of the stored error, so an exception that is only logged still
    // tells the cause.
    EXPECT_STREQ(e.what(), "Result::value() on an error: gone");
  }
  EXPECT_THROW((void)*failed, BadResultAccess);

  // A default Result<void> is a success, not an unset state.
  EXPECT_TRUE(Result<void>().has_value());
  const Result<void> none(Error::Failed("x"));
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error().text(), "x");
  // With no value to return, value() still checks, so a failure cannot be passed over by calling
  // it.
  EXPECT_THROW(none.value(), BadResultAccess);
  EXPECT_THROW((void)Result<void>().error(), BadResultAccess);
}

}  // namespace
}  // namespace hardenix::bus
