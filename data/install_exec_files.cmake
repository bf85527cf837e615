# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs at install time (from data/CMakeLists.txt): writes the systemd unit and the bus
# activation file with the daemon's path under the prefix of this install, and installs them.
# Set by the caller: HARDENIX_DATA_DIR, HARDENIX_STAGE_DIR, HARDENIX_LIBEXECDIR,
# HARDENIX_SYSTEMD_UNIT_DIR, HARDENIX_DBUS_SERVICES_DIR and, for each folder, whether it is a
# system folder (…_SYSTEM), placed as install_place.cmake says.
include("${HARDENIX_DATA_DIR}/install_place.cmake")

# Each install stages the two files in a folder of its own, keyed by its prefix and DESTDIR,
# and removes it once they are installed: installs of one build that run at once (the tests
# install into DESTDIRs of their own side by side) never read each other's half-written files.
string(MD5 _hardenix_stage_key "${CMAKE_INSTALL_PREFIX}|$ENV{DESTDIR}")
set(_hardenix_stage "${HARDENIX_STAGE_DIR}/${_hardenix_stage_key}")

# Installs the template SOURCE (relative to the data folder, without its .in) into the folder
# DIR_VAR names. A macro: file(INSTALL) at the install script's top level lists the file in the
# install manifest.
macro(_hardenix_install_with_daemon_path source dir_var)
  get_filename_component(_hardenix_name "${source}" NAME)
  configure_file("${HARDENIX_DATA_DIR}/${source}.in" "${_hardenix_stage}/${_hardenix_name}" @ONLY)
  hardenix_install_place(_hardenix_dir "${${dir_var}}" "${${dir_var}_SYSTEM}")
  file(INSTALL DESTINATION "${_hardenix_dir}" TYPE FILE FILES "${_hardenix_stage}/${_hardenix_name}")
endmacro()

hardenix_install_place(HARDENIX_DAEMON_PATH "${HARDENIX_LIBEXECDIR}/hardenix-daemon" OFF)
_hardenix_install_with_daemon_path(systemd/hardenix-daemon.service HARDENIX_SYSTEMD_UNIT_DIR)
_hardenix_install_with_daemon_path(dbus-1/system-services/com.velmor.daemon.Hardenix.service
                                   HARDENIX_DBUS_SERVICES_DIR)
file(REMOVE_RECURSE "${_hardenix_stage}")
