# Install rules for hardenix's system integration: bus policy, bus activation, systemd unit,
# polkit action, log rotation and the initial state file, plus the programs when their
# targets exist. Include this file from the top-level CMakeLists.txt after the modules.
# `cmake --install` honours DESTDIR.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(_hardenix_data ${CMAKE_CURRENT_LIST_DIR})
set(_hardenix_libexec ${CMAKE_INSTALL_FULL_LIBEXECDIR})

# systemd's unit folder as the system's systemd.pc says (/lib/systemd/system on Debian 12).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_get_variable(_hardenix_unitdir systemd systemdsystemunitdir)
endif()
if(NOT _hardenix_unitdir)
  set(_hardenix_unitdir /lib/systemd/system)
endif()

# The activation and unit files name the daemon at /usr/libexec; point them at the real
# install folder when the prefix differs.
function(_hardenix_with_daemon_path source out)
  file(READ ${_hardenix_data}/${source} text)
  string(REPLACE "/usr/libexec/hardenix-daemon" "${_hardenix_libexec}/hardenix-daemon" text
                 "${text}")
  get_filename_component(name ${source} NAME)
  file(WRITE ${CMAKE_BINARY_DIR}/data/${name} "${text}")
  set(${out} ${CMAKE_BINARY_DIR}/data/${name} PARENT_SCOPE)
endfunction()

_hardenix_with_daemon_path(dbus-1/system-services/com.velmor.daemon.Hardenix.service
                           _hardenix_activation)
_hardenix_with_daemon_path(systemd/hardenix-daemon.service _hardenix_unit)

install(FILES ${_hardenix_data}/dbus-1/system.d/com.velmor.daemon.Hardenix.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system.d)
install(FILES ${_hardenix_activation}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/system-services)
install(FILES ${_hardenix_data}/polkit-1/actions/com.velmor.daemon.Hardenix.policy
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions)
install(FILES ${_hardenix_unit} DESTINATION ${_hardenix_unitdir})
install(FILES ${_hardenix_data}/logrotate.d/hardenix
        DESTINATION /etc/logrotate.d)

# The state file belongs to the administrator once it exists: install it only when missing.
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/hardenix/state/Enable\")
    file(INSTALL DESTINATION \"/etc/hardenix/state\" TYPE FILE
         FILES \"${_hardenix_data}/state/Enable\")
  endif()")

if(TARGET hardenix-daemon)
  install(TARGETS hardenix-daemon DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
endif()
if(TARGET hardenixctl)
  install(TARGETS hardenixctl DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
