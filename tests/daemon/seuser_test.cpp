// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the SELinux user lookup against the real libselinux, and its failure path.
#include "daemon/seuser.h"

#include <gtest/gtest.h>
#include <selinux/selinux.h>

#include <cstdlib>
#include <cstring>

using namespace hardenix;

namespace {

// What the library itself answers for `name`, as (ok, seuser, level).
struct Direct {
  // True when getseuserbyname returned 0. The two strings are then the library's answer, with ""
  // standing for a pointer it left null.
  bool ok;
  std::string seuser;
  std::string level;
};

// Gives the tests their expected value from the machine they run on, since the mapping depends on
// the local SELinux configuration.
Direct AskLibrary(const char* name) {
  char* seuser = nullptr;
  char* level = nullptr;
  // Braced initializers are evaluated left to right, so the call has filled seuser and level
  // before the next two initializers read them.
  Direct direct{getseuserbyname(name, &seuser, &level) == 0, seuser ? seuser : "",
                level ? level : ""};
  // The library allocates both strings and the caller owns them. They are copied into direct by
  // now, and free accepts the null of a failed lookup.
  std::free(seuser);
  std::free(level);
  return direct;
}

TEST(LookupSEUserTest, AnswersWhatTheLibraryAnswers) {
  const char* const names[] = {"root", "nobody", "daemon", "no-such-account-hx", ""};
  for (const char* name : names) {
    const Direct want = AskLibrary(name);
    const bus::Result<daemon::SEUser> got = daemon::SEUserLookup().Find(name);
    ASSERT_EQ(got.ok(), want.ok) << name;
    if (want.ok) {
      EXPECT_EQ(got->seuser, want.seuser) << name;
      EXPECT_EQ(got->level, want.level) << name;
    } else {
      EXPECT_EQ(got.error().text(), "Failed to getseuserbyname") << name;
    }
  }
}

// Names beyond 4 KiB never reach the library (the name services behind it may abort on them);
// names up to that size do, and get its answer.
TEST(LookupSEUserTest, NamesLongerThanFourKiBAreRefusedWithoutALookup) {
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static std::vector<size_t> asked;
  auto recording = [](const char* name, char** seuser, char** level) {
    asked.push_back(std::strlen(name));
    *seuser = strdup("user_u");
    *level = strdup("s0");
    return 0;
  };
  const daemon::SEUserLookup lookup(recording);
  // The two sides of the limit: 4096 bytes is the longest name looked up, 4097 the shortest
  // refused. 4 << 20 is 4 MiB.
  const bus::Result<daemon::SEUser> longest = lookup.Find(std::string(4096, 'a'));
  const bus::Result<daemon::SEUser> tooLong = lookup.Find(std::string(4097, 'a'));
  const bus::Result<daemon::SEUser> huge = lookup.Find(std::string(4 << 20, 'a'));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->seuser, "user_u");
  for (const auto* refused : {&tooLong, &huge}) {
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().text(), "Failed to getseuserbyname");
  }
  // One entry proves that neither refused name reached the function.
  EXPECT_EQ(asked, std::vector<size_t>{4096});
}

TEST(LookupSEUserTest, NameIsLookedUpOnlyUpToANulByte) {
  static std::string seen;
  const daemon::SEUserLookup lookup([](const char* name, char** seuser, char** level) {
    seen = name;
    *seuser = strdup("staff_u");
    *level = nullptr;  // the library gave no level
    return 0;
  });
  // The explicit length 9 (4 + NUL + 4) keeps the tail in the string; without it the constructor
  // would stop at the NUL.
  const bus::Result<daemon::SEUser> got = lookup.Find(std::string("root\0tail", 9));
  EXPECT_EQ(seen, "root");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->seuser, "staff_u");
  EXPECT_EQ(got->level, "");
}

TEST(LookupSEUserTest, LibraryFailureGivesTheFixedText) {
  const int codes[] = {-1, 1, -22};
  for (int code : codes) {
    // Assigned separately below, because a static's initializer would run for the first code
    // alone.
    static int rc;
    rc = code;
    const daemon::SEUserLookup lookup([](const char*, char**, char**) { return rc; });
    const bus::Result<daemon::SEUser> got = lookup.Find("root");
    ASSERT_FALSE(got.ok()) << code;
    EXPECT_EQ(got.error().text(), "Failed to getseuserbyname");
  }
}

TEST(LookupSEUserTest, StringsArePassedOnUntrimmed) {
  const daemon::SEUserLookup lookup([](const char*, char** seuser, char** level) {
    *seuser = strdup(" user_u \n");
    *level = strdup("s0-s0:c0.c1023 ");
    return 0;
  });
  const bus::Result<daemon::SEUser> got = lookup.Find("x");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->seuser, " user_u \n");
  EXPECT_EQ(got->level, "s0-s0:c0.c1023 ");
}

}  // namespace
