// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the bus library: how many incoming calls each caller and each Unix user has queued
// or running on one connection, so that no single caller or user can hold all of its memory and
// workers.
//
// A call is counted against its caller (the unique bus name that sent it) from the moment it is
// accepted until its handler has returned, and against the caller's Unix user as soon as that
// user is known (the connection asks the bus driver once per caller and remembers the answer).
// Calls of root are bounded per caller only. Every operation is thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace hardenix::bus {

struct CallLimits {
  size_t perCaller = 0;  // calls of one unique bus name
  size_t perUser = 0;    // calls of all connections of one Unix user other than root
};

class CallLimiter {
 public:
  explicit CallLimiter(CallLimits limits) : limits_(limits) {}

  void SetLimits(CallLimits limits);

  // Counts one more call of `caller`; false (and nothing counted) when it has its bound's worth.
  bool EnterCaller(const std::string& caller);
  // Counts one more call of `uid`; false (and nothing counted) when it has its bound's worth.
  // Root is never refused.
  bool EnterUser(uid_t uid);
  // Ends a call counted by EnterCaller and, when `uid` is set, by EnterUser.
  void Leave(const std::string& caller, std::optional<uid_t> uid);

  // The Unix user of `caller`, once learned.
  std::optional<uid_t> UserOf(const std::string& caller) const;
  void LearnUser(const std::string& caller, uid_t uid);

 private:
  struct Caller {
    size_t calls = 0;
    std::optional<uid_t> uid;
  };
  // Callers remembered beyond their calls (unique names are never reused, so a remembered user
  // stays right); past this many, those without calls are forgotten.
  static constexpr size_t kRememberedCallers = 1024;
  void ForgetIdleCallersLocked();

  mutable std::mutex mu_;
  CallLimits limits_;
  std::unordered_map<std::string, Caller> callers_;
  std::unordered_map<uid_t, size_t> users_;  // calls per user, entries at zero removed
};

}  // namespace hardenix::bus
