// SPDX-License-Identifier: LGPL-2.1-or-later
// The bridge to libselinux's getseuserbyname: NUL-terminated copy in, malloc'ed strings out.
//
// The library is loaded by the first lookup, not at start-up: linked in, it and the regular
// expression library it needs would be mapped and relocated, and its constructor would probe
// the SELinux file systems and configuration, on every start of a daemon whose first call is
// almost never this one. The daemon is linked with --as-needed, so nothing else pulls it in.
#include "daemon/seuser.h"

#include <dlfcn.h>
#include <selinux/selinux.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include "protocol/error_texts.h"

namespace hardenix::daemon {
namespace {

static_assert(std::is_same_v<SEUserLookupFn, decltype(&getseuserbyname)>);
constexpr char kLibrary[] = "libselinux.so.1";  // the soname: its ABI version, not a file name

// Longest account name handed to the library: far beyond any real one. Longer names are
// answered as a failed lookup without reaching it, as the name services behind it may not cope
// (one aborts the process on a name of some MiB).
constexpr size_t kMaxAccountName = 4096;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::string takeString(CString& s) {
  return s ? std::string(s.get()) : std::string();
}

// libselinux's getseuserbyname, from the library that the first call loads and that stays for
// the life of the process; null when it cannot be loaded (said once, on standard error): every
// lookup then fails.
SEUserLookupFn libraryLookup() {
  static const SEUserLookupFn loaded = [] {
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    void* symbol = library ? dlsym(library, "getseuserbyname") : nullptr;
    if (!symbol) std::fprintf(stderr, "hardenix-daemon: %s\n", dlerror());
    return reinterpret_cast<SEUserLookupFn>(symbol);
  }();
  return loaded;
}

}  // namespace

bus::Result<SEUser> SEUserLookup::Find(const std::string& linuxuser) const {
  if (linuxuser.size() > kMaxAccountName)
    return bus::Error::Failed(protocol::Text(protocol::kSEUserLookupFailed));
  CString name(strdup(linuxuser.c_str()));
  if (!name) {
    std::fputs("out of memory copying the account name for getseuserbyname\n", stderr);
    std::abort();
  }
  char* seuserOut = nullptr;
  char* levelOut = nullptr;
  int rc;
  {
    const SEUserLookupFn lookup = lookup_ ? lookup_ : libraryLookup();
    std::lock_guard<std::mutex> lock(mu_);
    rc = lookup ? lookup(name.get(), &seuserOut, &levelOut) : -1;
  }
  CString seuser(seuserOut);
  CString level(levelOut);
  if (rc != 0) return bus::Error::Failed(protocol::Text(protocol::kSEUserLookupFailed));
  return SEUser{takeString(seuser), takeString(level)};
}

}  // namespace hardenix::daemon
