# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs at install time (from data/CMakeLists.txt): writes the systemd unit and the bus
# activation file with the daemon's path under the prefix of this install, and installs them.
# Set by the caller: HARDENIX_DATA_DIR, HARDENIX_STAGE_DIR, HARDENIX_LIBEXECDIR,
# HARDENIX_SYSTEMD_UNIT_DIR, HARDENIX_DBUS_SERVICES_DIR. Folders that are not absolute are
# taken relative to CMAKE_INSTALL_PREFIX, as install(DESTINATION) does.

function(_hardenix_under_prefix out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

# Installs the template SOURCE (relative to the data folder, without its .in) into DIR.
function(_hardenix_install_with_daemon_path source dir)
  # Each prefix gets its own staging folder, so two installs of one build never mix.
  string(MD5 key "${CMAKE_INSTALL_PREFIX}")
  get_filename_component(name "${source}" NAME)
  set(staged "${HARDENIX_STAGE_DIR}/${key}/${name}")
  configure_file("${HARDENIX_DATA_DIR}/${source}.in" "${staged}" @ONLY)
  _hardenix_under_prefix(dir "${dir}")
  file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${staged}")
endfunction()

_hardenix_under_prefix(HARDENIX_DAEMON_PATH "${HARDENIX_LIBEXECDIR}/hardenix-daemon")
_hardenix_install_with_daemon_path(systemd/hardenix-daemon.service "${HARDENIX_SYSTEMD_UNIT_DIR}")
_hardenix_install_with_daemon_path(dbus-1/system-services/com.velmor.daemon.Hardenix.service
                                   "${HARDENIX_DBUS_SERVICES_DIR}")
