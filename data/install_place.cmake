# SPDX-License-Identifier: LGPL-2.1-or-later
# Included at install time (from the install rules of data/CMakeLists.txt): where an install
# puts the system integration files, for the prefix that install uses.

# hardenix_install_place(OUT DIR SYSTEM): the folder this install puts the files of DIR into.
# A relative DIR is under the install prefix. A system folder outside the distribution's
# prefix (SYSTEM: /etc/logrotate.d, /lib/systemd/system) is itself when the prefix is /usr and
# the same folder under the prefix otherwise, as GNUInstallDirs places sysconfdir. Any other
# absolute DIR was chosen as it is.
function(hardenix_install_place out dir system)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${prefix}/${dir}")
  elseif(system AND NOT prefix STREQUAL "/usr")
    set(dir "${prefix}${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
