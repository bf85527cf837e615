// SPDX-License-Identifier: LGPL-2.1-or-later
// Asks libselinux directly which SELinux user and level each argument maps to, one line per
// name: "<seuser>\t<level>" or "failed". The SELinux lookup tests run it beside the daemon, in
// the same mount namespace, to compare the daemon's answers with the library's own.
#include <selinux/selinux.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* seuser = nullptr;
    char* level = nullptr;
    if (getseuserbyname(argv[i], &seuser, &level) != 0) {
      std::puts("failed");
      continue;
    }
    std::printf("%s\t%s\n", seuser ? seuser : "", level ? level : "");
    std::free(seuser);
    std::free(level);
  }
  return 0;
}
