# One precompiled header for every test program: GoogleTest and the standard headers most tests
# include. Parsing GoogleTest alone costs about two seconds of compile time per test source.
# Included by the top-level CMakeLists.txt when the tests are built.
#
# ccache caches no source built with a precompiled header (unless told to be sloppy), so a
# build through ccache does without it: unchanged sources then come from the cache instead.
option(HARDENIX_TEST_PCH "Precompile the headers shared by the tests" ON)
if(HARDENIX_TEST_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  add_library(hardenix_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/precompiled.cpp)
  target_link_libraries(hardenix_test_pch PRIVATE GTest::gtest Threads::Threads)
  target_precompile_headers(hardenix_test_pch PRIVATE
    <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <future> <map>
    <memory> <mutex> <optional> <string> <thread> <tuple> <utility> <vector>)
endif()

# hardenix_use_test_pch(target): compiles target's sources with the shared header, if any.
function(hardenix_use_test_pch target)
  if(TARGET hardenix_test_pch)
    target_precompile_headers(${target} REUSE_FROM hardenix_test_pch)
  endif()
endfunction()
