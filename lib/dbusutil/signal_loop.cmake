# SPDX-License-Identifier: LGPL-2.1-or-later
# The signal loop: its own target so that the client proxies can use it without the rest of
# the server-side framework.
add_library(hardenix_signal_loop STATIC ${CMAKE_CURRENT_LIST_DIR}/signal_loop.cpp)
target_link_libraries(hardenix_signal_loop PUBLIC hardenix_bus Threads::Threads)

hardenix_test(signal_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/signal_loop_test.cpp
  LIBS hardenix_signal_loop hardenix_test_support)
