// SPDX-License-Identifier: LGPL-2.1-or-later
// Result<T> and Result<void> behave as std::expected<T, bus::Error> does: each operation on a
// value and on an error, in one table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "hardenix/bus/error.h"

namespace hardenix::bus {
namespace {

// "value <v>", "ok" (Result<void>) or "error <text>": what a Result holds, for comparing.
std::string Show(const Result<int>& r) {
  // The dereference sits in the arm taken on success because operator* on a failed Result throws
  // BadResultAccess.
  return r ? "value " + std::to_string(*r) : "error " + r.error().text();
}
std::string Show(const Result<std::string>& r) {
  return r ? "value " + *r : "error " + r.error().text();
}
// There is no value to print, so success is the bare word. The error form matches the other
// overloads, so every row can compare plain text.
std::string Show(const Result<void>& r) {
  return r ? "ok" : "error " + r.error().text();
}

// Fixed inputs for the table. Each call returns a fresh temporary, so an operation chained on it
// works on an rvalue; rows that need a const or mutable Result name a local instead.
Result<int> Three() {
  return 3;
}
Result<int> Broken() {
  // An Error converts to a failed Result, so no wrapper is needed here.
  return Error::Failed("broken");
}
Result<void> Done() {
  // Empty braces make the successful Result<void>.
  return {};
}
Result<void> Refused() {
  return Error::Failed("refused");
}
// A step that can itself fail, for and_then: Half(4) holds 2, while Half(3) is the error "odd 3".
// Testing for != 0 also catches negative odd numbers, whose remainder is -1.
Result<int> Half(int n) {
  if (n % 2 != 0) return Error::Failed("odd " + std::to_string(n));
  return n / 2;
}

TEST(ResultTest, BehavesAsExpected) {
  // Each row reduces its outcome to a string, which lets Results of different value types share
  // one table.
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* want;
  };
  const Case cases[] = {
      {"value_or of a value", [] { return std::to_string(Three().value_or(7)); }, "3"},
      {"value_or of an error", [] { return std::to_string(Broken().value_or(7)); }, "7"},
      {"value_or of a const error",
       [] {
         // Calls value_or on a const object; the rows above call it on temporaries.
         const Result<std::string> r(Error::Failed("x"));
         return r.value_or("fallback");
       },
       "fallback"},
      {"and_then runs on a value", [] { return Show(Result<int>(4).and_then(Half)); }, "value 2"},
      {"and_then's own error", [] { return Show(Three().and_then(Half)); }, "error odd 3"},
      {"and_then skipped on an error", [] { return Show(Broken().and_then(Half)); },
       "error broken"},
      {"and_then on a const value",
       [] {
         // Half(8) gives 4, reached through a Result that and_then may not modify.
         const Result<int> r(8);
         return Show(r.and_then(Half));
       },
       "value 4"},
      {"and_then of void", [] { return Show(Done().and_then(Three)); }, "value 3"},
      {"and_then of void skipped", [] { return Show(Refused().and_then(Three)); }, "error refused"},
      {"transform maps a value",
       [] { return Show(Three().transform([](int n) { return std::string(n, 'x'); })); },
       "value xxx"},
      {"transform skipped on an error",
       [] { return Show(Broken().transform([](int n) { return n + 1; })); }, "error broken"},
      {"transform to void", [] { return Show(Three().transform([](int) {})); }, "ok"},
      {"transform of void", [] { return Show(Done().transform([] { return 5; })); }, "value 5"},
      {"transform of void skipped", [] { return Show(Refused().transform([] { return 5; })); },
       "error refused"},
      {"transform moves an rvalue's value",
       [] {
         // A unique_ptr cannot be copied, so this row compiles only if transform moves the value
         // out of the rvalue into the parameter p.
         Result<std::unique_ptr<int>> r(std::make_unique<int>(9));
         return Show(std::move(r).transform([](std::unique_ptr<int> p) { return *p; }));
       },
       "value 9"},
      {"or_else recovers an error",
       [] { return Show(Broken().or_else([](const Error&) { return Result<int>(0); })); },
       "value 0"},
      {"or_else skipped on a value",
       [] { return Show(Three().or_else([](const Error&) { return Result<int>(0); })); },
       "value 3"},
      {"or_else may fail again",
       [] {
         // The handler sees the first error and returns another: "broken" becomes "still broken".
         return Show(Broken().or_else(
             [](const Error& e) { return Result<int>(Error::Failed("still " + e.text())); }));
       },
       "error still broken"},
      {"or_else of void",
       [] { return Show(Refused().or_else([](const Error&) { return Result<void>(); })); }, "ok"},
      {"transform_error rewrites an error",
       [] {
         // Unlike or_else, the handler returns a plain Error, not a Result, so it can replace the
         // error but cannot recover.
         return Show(Broken().transform_error(
             [](const Error& e) { return Error::Failed("reading: " + e.text()); }));
       },
       "error reading: broken"},
      {"transform_error skipped on a value",
       [] {
         return Show(Three().transform_error([](const Error&) { return Error::Failed("x"); }));
       },
       "value 3"},
      {"transform_error of void",
       [] {
         // Show prints only the text, so the new name a.B does not appear in the wanted string.
         return Show(
             Refused().transform_error([](Error e) { return Error::Named("a.B", e.text()); }));
       },
       "error refused"},
      {"Unexpected where the value type takes an Error too",
       [] {
         // The variant can hold an Error as its value, so a bare Error could be meant either way.
         // Unexpected marks it as the failure.
         Result<std::variant<int, Error>> r = Unexpected(Error::Failed("meant as failure"));
         return r ? std::string("value") : "error " + r.error().text();
       },
       "error meant as failure"},
      {"an Error as the value of a Result<Error>",
       [] {
         // Here the value type is Error itself, so an Error passed without Unexpected becomes the
         // value.
         Result<Error> r(Error::Failed("a value"));
         return r ? "value " + r->text() : std::string("error");
       },
       "value a value"},
      {"Unexpected for Result<void>",
       []() { return Show(Result<void>(Unexpected(Error::Failed("u")))); }, "error u"},
      {"operator* and -> on a mutable value",
       [] {
         // Both operators must return access to the stored string: "ab" becomes "abc", then
         // "abcd". Working on a copy would lose the additions.
         Result<std::string> r(std::string("ab"));
         *r += "c";
         r->push_back('d');
         return Show(r);
       },
       "value abcd"},
      {"error() may be changed in place",
       [] {
         // Assigning through error() replaces the stored error, and the Result stays failed.
         Result<int> r = Broken();
         r.error() = Error::Failed("changed");
         return Show(r);
       },
       "error changed"},
  };
  // All rows share this one check, so the row's description is needed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

TEST(ResultTest, UncheckedAccessThrows) {
  // std::expected leaves * and -> on an error undefined; Result throws instead, and does the same
  // for error() on a value.
  Result<int> failed = Broken();
  EXPECT_THROW((void)*failed, BadResultAccess);
  EXPECT_THROW((void)failed.operator->(), BadResultAccess);
  // The move only selects the rvalue overload of value(), which must check as well.
  EXPECT_THROW((void)std::move(failed).value(), BadResultAccess);
  Result<int> value = Three();
  EXPECT_THROW((void)value.error(), BadResultAccess);
  EXPECT_THROW((void)std::move(value).error(), BadResultAccess);
  EXPECT_THROW(Refused().value(), BadResultAccess);
  EXPECT_TRUE(Result<int>(0).has_value());  // a falsy value is still a value
  EXPECT_FALSE(static_cast<bool>(Refused()));
  // Checked at compile time: rebind changes the value type and keeps the rest of the Result.
  static_assert(std::is_same_v<Result<int>::rebind<void>, Result<void>>);
  static_assert(std::is_same_v<Result<int>::error_type, Error>);
}

TEST(ResultTest, Equality) {
  EXPECT_EQ(Result<int>(3), Three());
  EXPECT_NE(Result<int>(4), Three());
  // A value never equals an error, even when the error's text reads like the value.
  EXPECT_NE(Three(), Result<int>(Error::Failed("3")));
  EXPECT_EQ(Broken(), Result<int>(Error::Failed("broken")));
  // The text is the same, but the error name differs, and that is enough to make them unequal.
  EXPECT_NE(Broken(), Result<int>(Error::Named("a.B", "broken")));
  // Two void successes have no value to compare, so they are equal.
  EXPECT_EQ(Done(), Result<void>());
  EXPECT_NE(Done(), Refused());
  EXPECT_EQ(Refused(), Result<void>(Error::Failed("refused")));
}

}  // namespace
}  // namespace hardenix::bus
