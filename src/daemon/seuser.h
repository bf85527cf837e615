// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge from the daemon's strings to libselinux's getseuserbyname: which SELinux user and
// level a Linux account is mapped to.
#pragma once

#include <mutex>
#include <string>

#include "hardenix/bus/error.h"

namespace hardenix::daemon {

struct SEUser {
  std::string seuser;
  std::string level;  // empty when the library gives no level
};

// The library call's shape: 0 on success, with both out strings allocated by malloc.
using SEUserLookupFn = int (*)(const char* name, char** seuser, char** level);

// The lookups of one hardening object, made one at a time: the library reads its configuration
// files on each call, so serialising them costs nothing visible and spares us relying on its
// thread safety.
class SEUserLookup {
 public:
  // `lookup` replaces the library call (a test's); null for the library's own.
  explicit SEUserLookup(SEUserLookupFn lookup = nullptr) : lookup_(lookup) {}

  // Looks `linuxuser` up (only up to a NUL byte it may hold). Fails with "Failed to
  // getseuserbyname" when the library reports a failure. Safe to call from several threads at
  // once.
  bus::Result<SEUser> Find(const std::string& linuxuser) const;

 private:
  const SEUserLookupFn lookup_;
  mutable std::mutex mu_;
};

}  // namespace hardenix::daemon
