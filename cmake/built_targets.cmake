# SPDX-License-Identifier: LGPL-2.1-or-later
# The libraries and programs that the tests use, and what the install tests need to know of the
# tree that builds them. A tree that builds them writes hardenix-built.cmake into its build
# folder; a tree configured with HARDENIX_TESTS_AGAINST includes that file instead of building
# them, and gets the same target names (as aliases of imported targets) and variables.
set(HARDENIX_BUILT_TARGETS hardenix_bus hardenix_dbusutil hardenix_proxy hardenix_policykit1
  hardenix_protocol hardenix_os hardenix_hardening hardenixd hardenixctl_lib hardenix-daemon hardenixctl)
set(HARDENIX_BUILT_BINARY_DIR ${CMAKE_BINARY_DIR})
set(HARDENIX_BUILT_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(HARDENIX_BUILT_CXX_COMPILER ${CMAKE_CXX_COMPILER})
set(HARDENIX_BUILT_CXX_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})

# hardenix_export_built_targets(): writes hardenix-built.cmake (and the imported targets it
# includes) once every target above is defined.
function(hardenix_export_built_targets)
  export(TARGETS ${HARDENIX_BUILT_TARGETS} NAMESPACE hardenix_built::
         FILE ${CMAKE_BINARY_DIR}/hardenix-built-targets.cmake)
  set(text "include(\${CMAKE_CURRENT_LIST_DIR}/hardenix-built-targets.cmake)\n")
  foreach(target ${HARDENIX_BUILT_TARGETS})
    get_target_property(name ${target} EXPORT_NAME)
    if(NOT name)
      set(name ${target})
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      string(APPEND text "add_executable(${target} ALIAS hardenix_built::${name})\n")
    else()
      string(APPEND text "add_library(${target} ALIAS hardenix_built::${name})\n")
    endif()
  endforeach()
  foreach(var BUILT_BINARY_DIR BUILT_INSTALL_PREFIX BUILT_CXX_COMPILER
              BUILT_CXX_COMPILER_LAUNCHER INSTALL_FRAMEWORK SHARED)
    string(APPEND text "set(HARDENIX_${var} \"${HARDENIX_${var}}\")\n")
  endforeach()
  # Written only when it changes, so that the trees built against this one do not configure
  # again after every configure of this one.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/hardenix-built.cmake CONTENT "${text}" @ONLY)
endfunction()
