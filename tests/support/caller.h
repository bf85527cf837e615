// Test support: run a piece of test code as another Unix user (by default nobody, uid and gid
// 65534, no supplementary groups) in a forked child, and get back its exit code and a text.
//
//   auto r = support::RunAsNobody([&] {
//     auto conn = bus::Connection::Open(bus->Address());   // its own connection
//     ...
//     return support::CallerResult{0, "reply text"};
//   });
//   EXPECT_EQ(r.code, 0) << r.text;
//
// The callback runs in a child forked from the (possibly multi-threaded) test process: it
// must not rely on other threads of the parent nor use gtest assertions (they would report
// in the child); it opens its own bus connections and reports through its result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace support {

struct CallerResult {
  int code = 0;      // the callback's code; 128 + signal when the child died of a signal
  std::string text;  // the callback's text (empty when it died)
};

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// Runs fn as uid/gid in a child and returns what it reported. A child that does not finish
// within timeout is killed; the result is then {-1, "timed out"}. Needs root to switch users;
// without it the result is {-1, "<why>"}.
CallerResult RunAs(uid_t uid, gid_t gid, const std::function<CallerResult()>& fn,
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));
inline CallerResult RunAsNobody(const std::function<CallerResult()>& fn,
                                std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  return RunAs(kNobodyUid, kNobodyGid, fn, timeout);
}

}  // namespace support
