// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge to libselinux's getseuserbyname: NUL-terminated copy in, malloc'ed strings out.
#include "pkg/serve/seuser.h"

#include <selinux/selinux.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/tools/wire_errors.h"

namespace serve {
namespace {

SEUserLookupFn lookupFn = &getseuserbyname;
// Longest account name handed to the library: far beyond any real one. Longer names are
// answered as a failed lookup without reaching it, as the name services behind it may not cope
// (one aborts the process on a name of some MiB).
constexpr size_t kMaxAccountName = 4096;
// The library reads its configuration files on each call; one call at a time costs nothing
// visible and spares us relying on its thread safety.
std::mutex lookupMu;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string takeString(CString& s) {
  return s ? std::string(s.get()) : std::string();
}

}  // namespace

bus::Result<SEUser> LookupSEUser(const std::string& linuxuser) {
  if (linuxuser.size() > kMaxAccountName) return bus::Err::Msg(tools::wire::kSEUserLookupFailed);
  CString name(strdup(linuxuser.c_str()));
  if (!name) {
    std::fputs("out of memory copying the account name for getseuserbyname\n", stderr);
    std::abort();
  }
  char* seuserOut = nullptr;
  char* levelOut = nullptr;
  int rc;
  {
    std::lock_guard<std::mutex> lock(lookupMu);
    rc = lookupFn(name.get(), &seuserOut, &levelOut);
  }
  CString seuser(seuserOut);
  CString level(levelOut);
  if (rc != 0) return bus::Err::Msg(tools::wire::kSEUserLookupFailed);
  return SEUser{takeString(seuser), takeString(level)};
}

SEUserLookupFn SetSEUserLookupForTest(SEUserLookupFn lookup) {
  const SEUserLookupFn previous = lookupFn;
  lookupFn = lookup ? lookup : &getseuserbyname;
  return previous;
}

}  // namespace serve
