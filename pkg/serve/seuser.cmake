# SPDX-License-Identifier: LGPL-2.1-or-later
# The SELinux user lookup bridge as its own small library, included by pkg/serve's CMakeLists;
# the guard keeps one definition should another folder include it too.
include_guard(GLOBAL)

add_library(hardenix_seuser STATIC ${CMAKE_CURRENT_LIST_DIR}/seuser.cpp)
target_link_libraries(hardenix_seuser PUBLIC PkgConfig::SELINUX)

hardenix_test(seuser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seuser_test.cpp
  LIBS hardenix_seuser PkgConfig::SELINUX)
