// SPDX-License-Identifier: LGPL-2.1-or-later
// The debug logger, seen from outside: the environment is read once, at process start.
#include "dbusutil/dbusutil.h"

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/private_bus.h"

namespace dbusutil {
namespace {

TEST(DebugLogger, OnlyExactlyOneAtStartTurnsItOn) {
  support::ScopedEnv clean("DEBUG_DBUSUTIL", std::nullopt);
  struct Case {
    std::vector<std::string> env;
    bool writes;
  };
  const Case cases[] = {
      {{"DEBUG_DBUSUTIL=1"}, true},
      {{}, false},  // unset; the probe sets it to "1" after start, which changes nothing
      {{"DEBUG_DBUSUTIL="}, false},
      {{"DEBUG_DBUSUTIL=true"}, false},
      {{"DEBUG_DBUSUTIL=01"}, false},
      {{"DEBUG_DBUSUTIL=1 "}, false},
      {{"DEBUG_DBUSUTIL=0"}, false},
  };
  for (const auto& c : cases) {
    auto r = support::RunCommand({DBUSUTIL_PROBE, "log"}, c.env);
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string line = r.output.substr(0, r.output.find('\n'));
    std::string want = c.writes ? "[dbusutil]dbusutil_probe.cpp:" + line + ": probe 7\n" : "";
    EXPECT_EQ(r.errors, want) << (c.env.empty() ? "unset" : c.env[0]);
  }
}

}  // namespace
}  // namespace dbusutil
