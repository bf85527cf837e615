// SPDX-License-Identifier: LGPL-2.1-or-later
// Typed handlers over a real private dbus-daemon: their arguments are read from the call
// straight into their C++ parameter types and their results written straight into the reply.
// The client side reads and writes through Variants, so what a typed handler gets and answers
// is checked against the generic code. Every case runs on a worker and on the I/O thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "hardenix/bus/connection.h"
#include "tests/bus/bus_pair.h"
#include "tests/support/celsius.h"

namespace hardenix::codec_test {
namespace {

using bus::Error;
using bus::Method;
using bus::Result;
using bus::Variant;
using support::Celsius;

constexpr char kPath[] = "/com/example/Codec";
constexpr char kIface[] = "com.example.Codec";

struct Reading {
  std::string sensor;
  std::vector<Celsius> values;
  std::map<std::string, Variant> extra;
  static constexpr auto BusFields() {
    return std::make_tuple(bus::Field("sensor", &Reading::sensor),
                           bus::Field("values", &Reading::values),
                           bus::Field("extra", &Reading::extra));
  }
};

// A typed handler that answers its arguments unchanged.
template <class... T>
Method Echo() {
  return Method::Of([](T... args) { return Result(std::make_tuple(std::move(args)...)); });
}

// A typed handler that answers `value`, whatever it is called with.
template <class T>
Method Answer(T value) {
  return Method::Of([value] { return Result(value); });
}

// Deep equality in which Unix fds count as equal when they refer to the same open file.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.signature() != b.signature() || a.children().size() != b.children().size()) return false;
  if (a.signature() == "h") {
    struct stat sa {
    }, sb{};
    return fstat(a.get<bus::UnixFd>()->get(), &sa) == 0 &&
           fstat(b.get<bus::UnixFd>()->get(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  }
  if (a.scalar() != b.scalar()) return false;
  for (size_t i = 0; i < a.children().size(); ++i) {
    if (!SameValue(a.children()[i], b.children()[i])) return false;
  }
  return true;
}

std::string ErrorName(const bus::Result<bus::Message>& r) {
  if (r.ok()) return "";
  return r.error().received() ? r.error().name() : "(transport) " + r.error().text();
}

class CodecTest : public ::testing::TestWithParam<bus::RunsOn> {
 protected:
  // Serves `method` as "M", where this run of the test has it run.
  void Serve(Method method) {
    method.runsOn = GetParam();
    ASSERT_TRUE(pair_.server->Export(kPath, kIface, {{"M", std::move(method)}}));  // replaces
  }

  bus::Result<bus::Message> Call(std::vector<Variant> args) {
    return pair_.Call(kPath, kIface, "M", std::move(args));
  }

  bus_test::BusPair pair_;
};

TEST_P(CodecTest, TypedHandlersReadAndAnswerEveryType) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  bus::UnixFd readEnd = bus::UnixFd::Adopt(fds[0]);
  bus::UnixFd writeEnd = bus::UnixFd::Adopt(fds[1]);
  using Nested = std::map<std::string, std::vector<std::tuple<int32_t, Variant>>>;
  const Variant reading = bus::ToVariant(Reading{
      "hall", {{21.5}, {-3.0}}, {{"unit", Variant::String("C")}, {"n", Variant::Uint32(2)}}});
  struct Case {
    Method handler;
    std::vector<Variant> args;
  };
  const Case cases[] = {
      {Echo<bool, bool>(), {Variant::Bool(true), Variant::Bool(false)}},
      {Echo<uint8_t, uint8_t>(), {Variant::Byte(0), Variant::Byte(255)}},
      {Echo<int16_t, uint16_t>(), {Variant::Int16(-32768), Variant::Uint16(65535)}},
      {Echo<int32_t, uint32_t>(), {Variant::Int32(INT32_MIN), Variant::Uint32(UINT32_MAX)}},
      {Echo<int64_t, uint64_t>(), {Variant::Int64(INT64_MIN), Variant::Uint64(UINT64_MAX)}},
      {Echo<double>(), {Variant::Double(-0.25)}},
      {Echo<std::string, std::string>(), {Variant::String(""), Variant::String("grüße \"x\"\n")}},
      {Echo<bus::ObjectPath, bus::Signature>(), {Variant::Path("/a/b_c"), Variant::Sig("a{sv}")}},
      {Echo<bus::UnixFd>(), {Variant::Fd(readEnd)}},
      {Echo<std::vector<std::string>, std::map<std::string, Variant>>(),
       {Variant::Array("s", {}), Variant::Dict("s", "v", {})}},
      {Echo<std::vector<bool>>(), {bus::ToVariant(std::vector<bool>{true, false, true})}},
      {Echo<std::vector<std::vector<uint8_t>>>(),
       {Variant::Array("ay", {Variant::Array("y", {}), Variant::Array("y", {Variant::Byte(1)})})}},
      {Echo<Nested>(),
       {bus::ToVariant(Nested{
           {"a", {{1, Variant::String("x")}, {2, bus::MakeVariant(std::vector<double>{1.5})}}},
           {"b", {}}})}},
      {Echo<Variant>(), {Variant::Boxed(Variant::Boxed(Variant::Int32(7)))}},
      {Echo<Variant>(),
       {Variant::Boxed(Variant::Struct({Variant::Fd(writeEnd), Variant::Array("h", {})}))}},
      {Echo<std::vector<Variant>>(),
       {Variant::Array("v",
                       {Variant::Boxed(Variant::Byte(1)), Variant::Boxed(Variant::Path("/"))})}},
      {Echo<std::tuple<int32_t, std::tuple<std::string>>,
            std::map<bus::ObjectPath, std::tuple<bus::UnixFd, std::string>>>(),
       {Variant::Struct({Variant::Int32(1), Variant::Struct({Variant::String("in")})}),
        Variant::Dict("o", "(hs)",
                      {Variant::Path("/x"),
                       Variant::Struct({Variant::Fd(readEnd), Variant::String("fd")})})}},
      {Echo<Reading, Celsius>(), {reading, Variant::Double(36.6)}},
      {Echo<std::vector<Reading>>(), {Variant::Array("(sada{sv})", {reading, reading})}},
  };
  for (const Case& c : cases) {
    std::string sig;
    for (const auto& a : c.args) sig += a.signature();
    SCOPED_TRACE(sig);
    EXPECT_EQ(c.handler.InSignature(), sig);
    Serve(c.handler);
    auto reply = Call(c.args);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->signature, sig);
    ASSERT_EQ(reply->body.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) {
      EXPECT_TRUE(SameValue(reply->body[i], c.args[i]))
          << "sent " << c.args[i].DebugString() << ", got " << reply->body[i].DebugString();
    }
  }
}

// Parameters filled from the header may stand anywhere among the bus arguments.
TEST_P(CodecTest, HeaderParametersMixWithArguments) {
  Serve(Method::Of([](int32_t n, const bus::Message& m, bus::Sender sender, std::string word) {
    return Result(std::make_tuple(n, m.member, m.body, sender.name, word));
  }));
  auto reply = Call({Variant::Int32(5), Variant::String("w")});
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->body, (std::vector<Variant>{
                             Variant::Int32(5), Variant::String("M"),
                             Variant::Array("v", {Variant::Boxed(Variant::Int32(5)),
                                                  Variant::Boxed(Variant::String("w"))}),
                             Variant::String(pair_.client->UniqueName()), Variant::String("w")}));
}

// Calls a typed handler cannot take, and results that cannot be sent: the same errors, with
// the same texts, as for any handler.
TEST_P(CodecTest, WhatCannotBeReadOrSentIsAnErrorReply) {
  constexpr char kNotSent[] = "The reply could not be sent: Invalid argument";
  struct Case {
    const char* what;
    Method handler;
    std::vector<Variant> args;
    std::string wantError;
    std::string wantText;
  };
  const Case cases[] = {
      {"wrong type",
       Echo<std::string>(),
       {Variant::Int32(1)},
       bus::kErrorInvalidArgs,
       "Invalid arguments 'i', expecting 's'."},
      {"too few",
       Echo<int32_t, std::string>(),
       {Variant::Int32(1)},
       bus::kErrorInvalidArgs,
       "Invalid arguments 'i', expecting 'is'."},
      {"too many",
       Echo<std::vector<int32_t>>(),
       {Variant::Array("i", {}), Variant::Int32(1)},
       bus::kErrorInvalidArgs,
       "Invalid arguments 'aii', expecting 'ai'."},
      {"wrong element type",
       Echo<std::map<std::string, int32_t>>(),
       {Variant::Dict("s", "u", {})},
       bus::kErrorInvalidArgs,
       "Invalid arguments 'a{su}', expecting 'a{si}'."},
      {"NUL in a string", Answer(std::string("a\0b", 3)), {}, bus::kErrorFailed, kNotSent},
      {"NUL inside an array",
       Answer(std::vector<std::string>{"ok", std::string(1, '\0')}),
       {},
       bus::kErrorFailed,
       kNotSent},
      {"empty descriptor", Answer(bus::UnixFd()), {}, bus::kErrorFailed, kNotSent},
      {"empty variant", Answer(Variant()), {}, bus::kErrorFailed, kNotSent},
      {"variant of a bad shape",
       Answer(Variant::Boxed(Variant::Struct({}))),
       {},
       bus::kErrorFailed,
       kNotSent},
      {"invalid object path", Answer(bus::ObjectPath{"no/path"}), {}, bus::kErrorFailed, kNotSent},
      {"invalid signature", Answer(bus::Signature{"a{"}), {}, bus::kErrorFailed, kNotSent},
      {"still serving", Answer(std::string("fine")), {}, "", "fine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(c.handler);
    auto got = Call(c.args);
    EXPECT_EQ(ErrorName(got), c.wantError);
    if (got.ok()) {
      EXPECT_EQ(got->body, std::vector<Variant>{Variant::String(c.wantText)});
    } else {
      EXPECT_EQ(got.error().text(), c.wantText);
    }
  }
}

// A body of `count` empty strings: count + 1 values (the array and its elements).
Variant EmptyStrings(size_t count) {
  return Variant::Array("s", std::vector<Variant>(count, Variant::String("")));
}

// `v` as the only argument of a call, moved there: a braced list would copy it twice, and the
// bodies here hold hundreds of thousands of values.
std::vector<Variant> Only(Variant v) {
  std::vector<Variant> args;
  args.push_back(std::move(v));
  return args;
}

// A dictionary of `count` entries: 3 values each (the entry, its key, its value).
Variant WideDict(size_t count) {
  std::map<std::string, int32_t> entries;
  for (size_t i = 0; i < count; ++i) entries.emplace(std::to_string(i), 0);
  return bus::ToVariant(entries);
}

// Values nested `depth` containers deep: an int32 in that many "v".
Variant Boxes(int depth) {
  Variant v = Variant::Int32(7);
  for (int i = 0; i < depth; ++i) v = Variant::Boxed(std::move(v));
  return v;
}

// What one message may make its receiver decode is bounded: past the bounds the call is
// answered LimitsExceeded before the handler runs, however the handler takes its arguments and
// wherever it runs. Arrays of fixed-size numbers count as one value, whatever their length.
TEST(DecodingBoundsTest, ArgumentsPastTheBoundsAreRefusedUnread) {
  constexpr char kLimitText[] = "The arguments hold too many values or nest too deep to be read.";
  auto count = [](auto... args) { return Result(uint64_t{(args.size() + ...)}); };
  auto countStrings = [&](std::vector<std::string> s) { return count(s); };
  auto countBoxedBytes = [](Variant v) {
    auto* bytes = v.get<std::vector<uint8_t>>();
    return Result(uint64_t{bytes ? bytes->size() : 0});
  };
  const size_t most = bus::kMaxDecodedValues;
  const Variant tooManyStrings = EmptyStrings(most);
  struct Case {
    const char* what;
    Method handler;
    std::vector<Variant> args;
    std::string wantError;  // empty: answered with `wantCount`
    uint64_t wantCount = 0;
  };
  Case cases[] = {
      {"strings within the bound", Method::Of(countStrings), Only(EmptyStrings(most - 1)), "",
       most - 1},
      {"one string past it", Method::Of(countStrings), Only(tooManyStrings),
       bus::kErrorLimitsExceeded},
      {"one string past it, on the I/O thread", Method::Of(countStrings), Only(tooManyStrings),
       bus::kErrorLimitsExceeded},
      {"strings in a variant", Method::Of(countBoxedBytes), Only(Variant::Boxed(tooManyStrings)),
       bus::kErrorLimitsExceeded},
      {"a wide dictionary in a variant", Method::Of(countBoxedBytes),
       Only(Variant::Boxed(WideDict(most / 3))), bus::kErrorLimitsExceeded},
      {"bytes count once",
       Method::Of([&](std::vector<uint8_t> b, std::vector<double> d) { return count(b, d); }),
       {bus::ToVariant(std::vector<uint8_t>(4 << 20, 1)),
        bus::ToVariant(std::vector<double>(most, 0.5))},
       "",
       (4 << 20) + most},
      {"bytes in a variant arrive packed",
       Method::Of(countBoxedBytes),
       {Variant::Boxed(bus::ToVariant(std::vector<uint8_t>(1 << 20, 2)))},
       "",
       1 << 20},
      {"nesting within the bound",
       Method::Of(countBoxedBytes),
       {Boxes(bus::kMaxDecodedDepth - 1)},
       "",
       0},
  };
  cases[2].handler.runsOn = bus::RunsOn::kIoThread;
  bus_test::BusPair pair;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pair.server->Export(kPath, kIface, {{"M", std::move(c.handler)}}));
    auto got = pair.Call(kPath, kIface, "M", std::move(c.args));
    EXPECT_EQ(ErrorName(got), c.wantError);
    if (got.ok()) {
      EXPECT_EQ(got->body, std::vector<Variant>{Variant::Uint64(c.wantCount)});
    } else {
      EXPECT_EQ(got.error().text(), kLimitText);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RunsOn, CodecTest,
                         ::testing::Values(bus::RunsOn::kWorker, bus::RunsOn::kIoThread),
                         [](const auto& info) {
                           return info.param == bus::RunsOn::kWorker ? "Worker" : "IoThread";
                         });

}  // namespace
}  // namespace hardenix::codec_test
