#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Try hardenix without touching the host: installs what is needed, builds, then runs the
# daemon in a sandbox (private system bus with the project's bus policy and activation file,
# the real polkitd with the project's action, a private mount namespace with demo files) and
# walks through it: bus activation and "dbus success", Ping, Introspect, Status, the labels and
# SELinux lookup with busctl, then with hardenixctl a switch on and back off (the passwords on
# standard input), labels and errors, the log, and the daemon ending by itself when idle
# (skipped when HARDENIX_TRY_NO_IDLE_WAIT is set, as in CI). Run as root from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

# ---- inside the sandbox (hardenix-sandbox runs this script again with --inside) ----------
if [ "${1:-}" = --inside ]; then
  name=com.velmor.daemon.Hardenix
  path=/com/velmor/daemon/Hardenix
  log=$HARDENIX_SANDBOX/log/velmor/hardenix/hardenix-daemon.log
  bus() { busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" "$@"; }
  show() { printf '\n---- %s\n' "$*"; }
  wait_for() { # wait_for SECONDS COMMAND... : retry COMMAND once a second
    local left=$1
    shift
    until "$@" >/dev/null 2>&1; do
      left=$((left - 1))
      [ "$left" -gt 0 ] || return 1
      sleep 1
    done
  }

  show "Ping (bus activation starts the daemon in the sandbox)"
  bus call "$name" "$path" org.freedesktop.DBus.Peer Ping
  echo "Ping answered"
  wait_for 30 grep -qx 'dbus success' "$HARDENIX_SANDBOX/daemon.out"
  echo "daemon standard output:"
  sed 's/^/  /' "$HARDENIX_SANDBOX/daemon.out"
  bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus GetNameOwner s "$name"

  show "Introspect"
  bus introspect "$name" "$path"

  show "Status"
  bus call "$name" "$path" "$name" Status

  show "GetLabel 1 and GetSEUserByName root"
  bus call "$name" "$path" "$name" GetLabel i 1 || true
  bus call "$name" "$path" "$name" GetSEUserByName s root || true
  echo "(Enable is not shown with busctl: it would put the three passwords on a command line,"
  echo " where every local user can read them. hardenixctl below reads them from standard input.)"

  if [ -x build/bin/hardenixctl ]; then
    ctl() { echo "\$ hardenixctl $*"; build/bin/hardenixctl "$@"; }
    # printf is a shell builtin: the passwords go through a pipe, never into a process's arguments.
    passwords() { printf '%s\n' sys-pw secu-pw aud-pw; }
    show "hardenixctl: a real switch and back (polkitd authorises root; the demo script answers 0)"
    build/bin/hardenixctl monitor >"$HARDENIX_SANDBOX/receipts" 2>/dev/null &
    monitor=$!
    ctl status
    echo "\$ printf '%s\\n' sys-pw secu-pw aud-pw | hardenixctl enable"
    passwords | build/bin/hardenixctl enable
    ctl status --json
    echo "sandbox state file: $(cat "$HARDENIX_SANDBOX/etc/hardenix/state/Enable")"
    ctl enable
    echo "\$ printf '%s\\n' sys-pw secu-pw aud-pw | hardenixctl disable"
    passwords | build/bin/hardenixctl disable
    ctl status
    wait_for 10 test "$(wc -l <"$HARDENIX_SANDBOX/receipts")" -ge 2 || true
    kill "$monitor"
    wait "$monitor" || true
    echo "Receipt signals seen by 'hardenixctl monitor' meanwhile:"
    sed 's/^/  /' "$HARDENIX_SANDBOX/receipts"
    [ "$(cat "$HARDENIX_SANDBOX/etc/hardenix/state/Enable")" = close ]

    show "hardenixctl: labels, SELinux user and an error"
    ctl get-label 1
    ctl set-label 1 1 'system_u:object_r:removable_t:s0'
    ctl get-label 1
    ctl get-label 3 || true
    ctl --verbose get-label -1 || true
    ctl seuser root
    if [ -z "$(build/bin/hardenixctl seuser root | sed -n 's/^ *Level: //p')" ]; then
      echo "(The level is empty: this host has no SELinux policy, so libselinux has no mapping to"
      echo " read; it gives the account's own name as the SELinux user and no MLS level.)"
    fi
  fi

  show "log file (the sandbox's /var/log/velmor/hardenix/hardenix-daemon.log)"
  cat "$log"

  if [ "${2:-}" = --no-idle-wait ]; then
    show "auto-quit: not waited for (HARDENIX_TRY_NO_IDLE_WAIT is set)"
    exit
  fi
  show "auto-quit: waiting for the daemon to end by itself (checks every 60 s; the"
  echo "Introspect above counts as activity, so this takes up to about two minutes)"
  if ! wait_for 200 test -e "$HARDENIX_SANDBOX/daemon.status"; then
    echo "the daemon did not end by itself" >&2
    exit 1
  fi
  echo "daemon exit status: $(cat "$HARDENIX_SANDBOX/daemon.status")"
  bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "$name"
  echo "last log records:"
  tail -n 3 "$log" | sed 's/^/  /'
  [ "$(cat "$HARDENIX_SANDBOX/daemon.status")" = 0 ]
  exit
fi

# ---- on the host ---------------------------------------------------------------------------
echo "==== installing dependencies"
bash scripts/install-deps.sh

echo "==== building (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DHARDENIX_TESTS=ON >/dev/null
cmake --build build -j"${HARDENIX_JOBS:-2}" --target hardenix-daemon hardenix-sandbox
if [ -f src/hardenixctl/CMakeLists.txt ]; then
  cmake --build build -j"${HARDENIX_JOBS:-2}" --target hardenixctl
fi
if [ ! -x build/bin/hardenix-daemon ]; then
  echo "try: build/bin/hardenix-daemon was not built" >&2
  exit 1
fi

echo "==== running in the sandbox (build/bin/hardenix-sandbox --help tells more)"
inside=(--inside)
[ -z "${HARDENIX_TRY_NO_IDLE_WAIT:-}" ] || inside+=(--no-idle-wait)
build/bin/hardenix-sandbox -- bash "$0" "${inside[@]}"
echo "==== done: the sandbox is gone, the host is unchanged"
