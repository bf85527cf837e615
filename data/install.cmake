# SPDX-License-Identifier: LGPL-2.1-or-later
# Install rules for hardenix's system integration: bus policy, bus activation, the interface's
# introspection file, systemd unit, polkit action, log rotation and the initial state file,
# plus the programs when their targets exist. Include this file from the top-level
# CMakeLists.txt after the modules. `cmake --install` honours DESTDIR and --prefix.
#
# The bus, systemd and polkit folders belong to those packages, so they are taken from their
# pkg-config files (dbus-1, systemd, polkit-gobject-1) as any program that installs into them
# does; each can be overridden with its cache variable. Without the .pc file the folder is
# taken relative to the install prefix, which is right for --prefix /usr.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(_hardenix_data ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig QUIET)

# _hardenix_platform_dir(VAR MODULE VARIABLE SUFFIX FALLBACK DOC): the cache variable VAR holds
# MODULE's pkg-config VARIABLE with SUFFIX appended, or FALLBACK (relative to the prefix at
# install time) when the module has no .pc file here.
function(_hardenix_platform_dir var module variable suffix fallback doc)
  if(NOT DEFINED CACHE{${var}})
    set(dir "")
    if(PkgConfig_FOUND)
      pkg_get_variable(dir ${module} ${variable})
    endif()
    if(dir)
      set(dir "${dir}${suffix}")
    else()
      set(dir "${fallback}")
      message(STATUS "hardenix: ${module}.pc not found; ${doc} goes to <prefix>/${fallback}")
    endif()
    set(${var} "${dir}" CACHE STRING "${doc}")
  endif()
endfunction()

_hardenix_platform_dir(HARDENIX_DBUS_POLICY_DIR dbus-1 datadir /dbus-1/system.d
  ${CMAKE_INSTALL_DATADIR}/dbus-1/system.d "the system bus policy")
_hardenix_platform_dir(HARDENIX_DBUS_SERVICES_DIR dbus-1 system_bus_services_dir ""
  ${CMAKE_INSTALL_DATADIR}/dbus-1/system-services "the bus activation file")
_hardenix_platform_dir(HARDENIX_DBUS_INTERFACES_DIR dbus-1 interfaces_dir ""
  ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces "the introspection file")
_hardenix_platform_dir(HARDENIX_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir ""
  lib/systemd/system "the systemd unit")
_hardenix_platform_dir(HARDENIX_POLKIT_ACTIONS_DIR polkit-gobject-1 policydir ""
  ${CMAKE_INSTALL_DATADIR}/polkit-1/actions "the polkit action")
_hardenix_platform_dir(HARDENIX_BASH_COMPLETION_DIR bash-completion completionsdir ""
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions "hardenixctl's bash completion")
option(HARDENIX_INSTALL_STATE
  "Install the initial state file when there is none (packages create it from their scripts)" ON)

# The unit's ExecStart= and the activation file's Exec= name the daemon where this very
# install puts it, so both are written at install time (install_exec_files.cmake), from the
# prefix that install uses.
install(CODE "
  set(HARDENIX_DATA_DIR \"${_hardenix_data}\")
  set(HARDENIX_STAGE_DIR \"${CMAKE_BINARY_DIR}/data\")
  set(HARDENIX_LIBEXECDIR \"${CMAKE_INSTALL_LIBEXECDIR}\")
  set(HARDENIX_SYSTEMD_UNIT_DIR \"${HARDENIX_SYSTEMD_UNIT_DIR}\")
  set(HARDENIX_DBUS_SERVICES_DIR \"${HARDENIX_DBUS_SERVICES_DIR}\")
  include(\"${_hardenix_data}/install_exec_files.cmake\")")

install(FILES ${_hardenix_data}/dbus-1/system.d/com.velmor.daemon.Hardenix.conf
        DESTINATION ${HARDENIX_DBUS_POLICY_DIR})
install(FILES ${_hardenix_data}/dbus-1/interfaces/com.velmor.daemon.Hardenix.xml
        DESTINATION ${HARDENIX_DBUS_INTERFACES_DIR})
install(FILES ${_hardenix_data}/polkit-1/actions/com.velmor.daemon.Hardenix.policy
        DESTINATION ${HARDENIX_POLKIT_ACTIONS_DIR})
# The daemon's log and state are at fixed places under /etc and /var, whatever the prefix.
install(FILES ${_hardenix_data}/logrotate.d/hardenix DESTINATION /etc/logrotate.d)
install(FILES ${_hardenix_data}/bash-completion/hardenixctl
        DESTINATION ${HARDENIX_BASH_COMPLETION_DIR})

# The state file belongs to the administrator once it exists: install it only when missing.
if(HARDENIX_INSTALL_STATE)
  install(CODE "
    if(NOT EXISTS \"\$ENV{DESTDIR}/etc/hardenix/state/Enable\")
      file(INSTALL DESTINATION \"/etc/hardenix/state\" TYPE FILE
           FILES \"${_hardenix_data}/state/Enable\")
    endif()")
endif()

if(TARGET hardenix-daemon)
  install(TARGETS hardenix-daemon DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
endif()
if(TARGET hardenixctl)
  install(TARGETS hardenixctl DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
