// SPDX-License-Identifier: LGPL-2.1-or-later
// Per-caller and per-user call counts (see call_limiter.h).
#include "bus/call_limiter.h"

namespace hardenix::bus {

// Keeps call counts by caller name and by user id under one mutex. Each Enter tests its bound
// before counting, and Leave takes the counts back, so pass it a uid only when EnterUser counted
// that call. New limits affect later Enter calls alone.
void CallLimiter::SetLimits(CallLimits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

bool CallLimiter::EnterCaller(const std::string& caller) {
  std::lock_guard lock(mu_);
  Caller& record = callers_[caller];
  if (record.calls >= limits_.perCaller) return false;
  ++record.calls;
  return true;
}

bool CallLimiter::EnterUser(uid_t uid) {
  std::lock_guard lock(mu_);
  size_t& calls = users_[uid];
  if (uid != 0 && calls >= limits_.perUser) {
    // A zero count here means operator[] has just made the entry, as with a perUser of 0; it must
    // not stay in the map.
    if (calls == 0) users_.erase(uid);
    return false;
  }
  ++calls;
  return true;
}

void CallLimiter::Leave(const std::string& caller, std::optional<uid_t> uid) {
  std::lock_guard lock(mu_);
  // The record stays at zero calls, so its learned uid outlasts the call.
  if (auto it = callers_.find(caller); it != callers_.end() && it->second.calls > 0) {
    --it->second.calls;
  }
  if (uid) {
    if (auto it = users_.find(*uid); it != users_.end() && --it->second == 0) users_.erase(it);
  }
  if (callers_.size() > kRememberedCallers) ForgetIdleCallersLocked();
}

std::optional<uid_t> CallLimiter::UserOf(const std::string& caller) const {
  std::lock_guard lock(mu_);
  auto it = callers_.find(caller);
  return it == callers_.end() ? std::nullopt : it->second.uid;
}

void CallLimiter::LearnUser(const std::string& caller, uid_t uid) {
  std::lock_guard lock(mu_);
  callers_[caller].uid = uid;
}

void CallLimiter::ForgetIdleCallersLocked() {
  std::erase_if(callers_, [](const auto& entry) { return entry.second.calls == 0; });
}

}  // namespace hardenix::bus
