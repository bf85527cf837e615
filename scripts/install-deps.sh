#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs every Debian 12 package needed to build hardenix, run its tests and try it out.
# Runs apt-get only when something is missing; must run as root.
set -euo pipefail

packages=(
  # build; the .pc files of dbus-1, systemd and polkit-gobject-1 name the install folders;
  # python3 runs hardenix-xml2cpp, which generates hardenixctl's client
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format lld python3
  libsystemd-dev libselinux1-dev libdbus-1-dev libpolkit-gobject-1-dev
  # man pages, and the framework's API reference (doc/api, its test in tests/doc)
  scdoc man-db doxygen
  # tests
  googletest libgtest-dev libgmock-dev
  # a real bus, the real authority and the test fakes
  dbus-daemon dbus-bin polkitd pkexec python3-dbus python3-gi libglib2.0-bin
  # the Ansible module's test (tests/ansible)
  ansible-core
  # mount namespaces, unit checks, log rotation rule checks
  util-linux systemd logrotate
  # hardenixctl's journal reading (test journals) and its zsh and fish completions (parse checks)
  systemd-journal-remote zsh fish
  # bench/ only: sdbus-c++ as a second reference server (the bench builds without it)
  libsdbus-c++-dev
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
# Fresh machines and containers often have no package lists yet.
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
