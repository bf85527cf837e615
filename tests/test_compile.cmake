# SPDX-License-Identifier: LGPL-2.1-or-later
# How the test programs are compiled; included by the top-level CMakeLists.txt when the tests
# are built.
#
# The tests' own sources are not optimised in any build: the code under test keeps the build's
# flags (its libraries and programs, -O1 in the ThreadSanitizer tree), while the tests mostly
# wait on buses and processes, and optimising their many assertion macros only costs compile
# time (about 40% of it with gcc, a third with clang and ThreadSanitizer).
set(HARDENIX_TEST_COMPILE_OPTIONS -O0)

# Each test program's sources are compiled as one (a unity build): they share GoogleTest, the
# framework's headers and most template instantiations, which are then compiled once. All of a
# program's sources go into that one unit, however many there are: CMake's default batches of
# eight would split the larger programs in two, and each half would parse the same headers and
# generate the same instantiations again.
option(HARDENIX_TEST_UNITY "Compile each test program's sources as one" ON)

# One precompiled header for every test program: GoogleTest and the standard headers most tests
# include. Parsing GoogleTest alone costs about two seconds of compile time per test source.
# ccache caches no source built with a precompiled header (unless told to be sloppy), so a
# build through ccache does without it: unchanged sources then come from the cache instead.
option(HARDENIX_TEST_PCH "Precompile the headers shared by the tests" ON)
if(HARDENIX_TEST_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  add_library(hardenix_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  target_link_libraries(hardenix_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_compile_options(hardenix_test_pch PRIVATE ${HARDENIX_TEST_COMPILE_OPTIONS})
  target_precompile_headers(hardenix_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <future> <map>
    <memory> <mutex> <optional> <string> <thread> <tuple> <utility> <vector>)
endif()

# hardenix_test_code(target): compiles target's sources as test code, with the options above and
# the shared header when there is one.
function(hardenix_test_code target)
  target_compile_options(${target} PRIVATE ${HARDENIX_TEST_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${HARDENIX_TEST_UNITY}
    UNITY_BUILD_BATCH_SIZE 0)
  if(TARGET hardenix_test_pch)
    target_precompile_headers(${target} REUSE_FROM hardenix_test_pch)
  endif()
endfunction()

# hardenix_single_threaded_helper(target): a program the tests start many times that never starts
# a thread of its own. A ThreadSanitizer tree builds it without ThreadSanitizer: with one thread
# there is no race to find, and each start of an instrumented program costs 50-80 ms of CPU.
function(hardenix_single_threaded_helper target)
  if(HARDENIX_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fno-sanitize=thread)
    target_link_options(${target} PRIVATE -fno-sanitize=thread)
  endif()
endfunction()
