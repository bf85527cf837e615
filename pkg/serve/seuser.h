// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge from the daemon's strings to libselinux's getseuserbyname: which SELinux user and
// level a Linux account is mapped to.
#pragma once

#include <string>

#include "hardenix/bus/error.h"

namespace serve {

struct SEUser {
  std::string seuser;
  std::string level;  // empty when the library gives no level
};

// Looks `linuxuser` up (only up to a NUL byte it may hold). Fails with "Failed to getseuserbyname"
// when the library reports a failure. Safe to call from several threads at once (the library
// calls are serialised).
bus::Result<SEUser> LookupSEUser(const std::string& linuxuser);

// The library call's shape: 0 on success, with both out strings allocated by malloc.
using SEUserLookupFn = int (*)(const char* name, char** seuser, char** level);

// Test seam: replaces the library call (nullptr restores it) and returns the previous one. Call
// it only while no lookup runs.
SEUserLookupFn SetSEUserLookupForTest(SEUserLookupFn lookup);

}  // namespace serve
