// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: run a piece of test code as another Unix user (by default nobody, uid and gid
// 65534, no supplementary groups) in a child process, and get back its exit code and a text.
//
// The code is a ChildTask, defined at namespace scope so that every run of the test binary
// knows it; the child is a fresh run of the test binary (exec, not just fork), so it may start
// threads and open bus connections, and ThreadSanitizer checks it like the rest of the test:
//
//   const support::ChildTask kAskUid("AskUid", [](const support::ChildArgs& args) {
//     auto conn = bus::Connection::Open(args[0]);   // its own connection
//     ...
//     return support::CallerResult{0, "reply text"};
//   });
//   ...
//   auto r = support::RunAsNobody(kAskUid, {bus->Address()});
//   EXPECT_EQ(r.code, 0) << r.text;
//
// The task sees none of the parent's state: what it needs travels in its arguments. It must
// not use gtest assertions (they would report in the child); it reports through its result.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace hardenix::support {

struct CallerResult {
  int code = 0;      // the task's code; 128 + signal when the child died of a signal
  std::string text;  // the task's text (when it died: what it wrote to standard error)
};

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;
constexpr auto kChildTimeout = std::chrono::seconds(120);

using ChildArgs = std::vector<std::string>;

// A named piece of code that RunAs can run in a child. Define each one once, at namespace
// scope, with a name unique in the test binary.
class ChildTask {
 public:
  using Body = CallerResult (*)(const ChildArgs& args);
  ChildTask(std::string name, Body body);
  ChildTask(const ChildTask&) = delete;
  ChildTask& operator=(const ChildTask&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Runs task(args) as uid/gid in a fresh run of this test binary and returns what it reported.
// A child that does not finish within timeout is killed; the result is then {-1, "timed out"}.
// Needs root to switch users; without it the result is {-1, "<why>"}.
CallerResult RunAs(uid_t uid, gid_t gid, const ChildTask& task, const ChildArgs& args,
                   std::chrono::milliseconds timeout = kChildTimeout);
inline CallerResult RunAsNobody(const ChildTask& task, const ChildArgs& args,
                                std::chrono::milliseconds timeout = kChildTimeout) {
  return RunAs(kNobodyUid, kNobodyGid, task, args, timeout);
}

}  // namespace hardenix::support
