# SPDX-License-Identifier: LGPL-2.1-or-later
# Properties of exported objects and their change announcements. Included by this folder's
# CMakeLists.txt; the objects become part of hardenix_dbusutil, which links this library.
add_library(hardenix_dbusutil_props OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/prop_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prop_decl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prop_changes.cpp)
target_link_libraries(hardenix_dbusutil_props PUBLIC hardenix_bus)

hardenix_test(dbusutil_prop_unit_test SINGLE_THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prop_value_test.cpp ${CMAKE_CURRENT_LIST_DIR}/prop_decl_test.cpp
  LIBS hardenix_dbusutil)

hardenix_test(dbusutil_properties_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/properties_test.cpp ${CMAKE_CURRENT_LIST_DIR}/prop_test_fixture.cpp
  LIBS hardenix_dbusutil hardenix_test_support)

hardenix_test(dbusutil_prop_changes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prop_changes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/prop_test_fixture.cpp
  LIBS hardenix_dbusutil hardenix_test_support)
