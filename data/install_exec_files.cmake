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

# Each install stages the two files in a folder of its own, keyed by its prefix and DESTDIR,
# and removes it once they are installed: installs of one build that run at once (the tests
# install into DESTDIRs of their own side by side) never read each other's half-written files.
string(MD5 _hardenix_stage_key "${CMAKE_INSTALL_PREFIX}|$ENV{DESTDIR}")
set(_hardenix_stage "${HARDENIX_STAGE_DIR}/${_hardenix_stage_key}")

# Installs the template SOURCE (relative to the data folder, without its .in) into DIR.
function(_hardenix_install_with_daemon_path source dir)
  get_filename_component(name "${source}" NAME)
  set(staged "${_hardenix_stage}/${name}")
  configure_file("${HARDENIX_DATA_DIR}/${source}.in" "${staged}" @ONLY)
  _hardenix_under_prefix(dir "${dir}")
  file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${staged}")
endfunction()

_hardenix_under_prefix(HARDENIX_DAEMON_PATH "${HARDENIX_LIBEXECDIR}/hardenix-daemon")
_hardenix_install_with_daemon_path(systemd/hardenix-daemon.service "${HARDENIX_SYSTEMD_UNIT_DIR}")
_hardenix_install_with_daemon_path(dbus-1/system-services/com.velmor.daemon.Hardenix.service
                                   "${HARDENIX_DBUS_SERVICES_DIR}")
file(REMOVE_RECURSE "${_hardenix_stage}")
