#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the Debian package from a clean clone of the committed tree, checks that
# libhardenix-dev has the API reference, runs lintian on it (an error fails), then installs,
# upgrades, purges and reinstalls it with dpkg in a private mount and PID namespace: /etc, /usr
# and /var are overlays whose changes live in a tmpfs, and /run is a tmpfs with a system bus of
# its own, so the host's dpkg database, files and bus are left untouched. There the installed
# daemon is started by bus activation and answers Status, and a program built with pkg-config
# against the framework's packages (libhardenix0, libhardenix-dev) loads the packaged shared
# library.
# Run as root from anywhere: bash scripts/check-package.sh. It takes a few minutes, so it is
# not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

name=com.velmor.daemon.Hardenix
path=/com/velmor/daemon/Hardenix
step() { printf '\n==== %s\n' "$*"; }
fail() {
  echo "check-package: $*" >&2
  exit 1
}

# ---- inside the namespace (this script runs itself again with --inside DEB DEB_FOLDER) ------
if [ "${1:-}" = --inside ]; then
  deb=$2
  changes=$(mktemp -d /tmp/hardenix-pkg-ns.XXXXXX)
  mount --make-rprivate /
  mount -t tmpfs tmpfs "$changes"
  for dir in etc usr var; do
    mkdir -p "$changes/$dir/upper" "$changes/$dir/work"
    mount -t overlay overlay \
      -o "lowerdir=/$dir,upperdir=$changes/$dir/upper,workdir=$changes/$dir/work" "/$dir"
  done
  mount -t tmpfs tmpfs /run
  mkdir -p /run/dbus /run/lock
  dbus-daemon --system --fork

  bus() { busctl --system "$@"; }
  state() { cat /etc/hardenix/state/Enable; }
  expect() { # expect WHAT GOT WANT
    [ "$2" = "$3" ] || fail "$1: got '$2', want '$3'"
    echo "ok: $1"
  }
  status_over_bus() { bus call "$name" "$path" "$name" Status; }

  step "install"
  dpkg -i "$deb"
  expect "package state" "$(dpkg-query -W -f='${db:Status-Status}' hardenix)" installed
  expect "state file created by postinst" "$(state)" close
  dpkg-query -W -f='${Conffiles}\n' hardenix | grep -q /etc/hardenix/state &&
    fail "the state file is a conffile"
  echo "ok: the state file is not a conffile"
  expect "Status through bus activation" "$(status_over_bus)" 's "close"'
  expect "hardenixctl" "$(hardenixctl status | sed -n 's/^ *Hardening: //p')" "off"
  man -w hardenixctl hardenix-daemon com.velmor.daemon.Hardenix >/dev/null
  echo "ok: man pages"

  step "reinstall over a changed state"
  printf open >/etc/hardenix/state/Enable
  dpkg -i "$deb"
  expect "state kept" "$(state)" open
  expect "hardenixctl --json" "$(hardenixctl status --json |
    python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["hardening"], s["state"])')" \
    "on open"

  step "purge"
  dpkg --purge hardenix
  [ "$(dpkg-query -W -f='${db:Status-Status}' hardenix 2>/dev/null)" != installed ] ||
    fail "still installed after purge"
  for gone in /usr/libexec/hardenix-daemon /usr/bin/hardenixctl /etc/hardenix/state/Enable \
    /usr/share/dbus-1/system.d/$name.conf /var/log/velmor/hardenix; do
    [ ! -e "$gone" ] || fail "$gone is left after purge"
  done
  echo "ok: nothing left"

  step "reinstall after purge"
  dpkg -i "$deb"
  expect "state file created again" "$(state)" close
  expect "Status through bus activation" "$(status_over_bus)" 's "close"'

  step "the framework's packages: a program built with pkg-config against them"
  dpkg -i "$3"/libhardenix0_*.deb "$3"/libhardenix-dev_*.deb
  expect "hardenix.pc" "$(pkg-config --modversion hardenix)" \
    "$(dpkg-query -W -f='${Version}' libhardenix-dev)"
  program=$(mktemp -d /tmp/hardenix-pkg-program.XXXXXX)
  printf '%s\n' '#include <hardenix/bus/variant.h>' '#include <cstdio>' \
    'int main() {' \
    '  std::puts(hardenix::bus::signature::IsValid("a{sv}") ? "valid" : "invalid");' '}' \
    >"$program/main.cpp"
  # shellcheck disable=SC2046 # one word per flag
  g++ $(pkg-config --cflags hardenix) -o "$program/main" "$program/main.cpp" \
    $(pkg-config --libs hardenix)
  expect "the program's run" "$("$program/main")" valid
  ldd "$program/main" | grep -Eq "libhardenix.so.0 => (/usr)?/lib/[^ ]+/libhardenix.so.0 " ||
    fail "the program does not load the packaged libhardenix.so.0: $(ldd "$program/main")"
  echo "ok: it loads the packaged libhardenix.so.0"
  exit 0
fi

# ---- on the host -----------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || fail "run as root (it installs packages and makes namespaces)"

step "packaging tools and build dependencies"
export DEBIAN_FRONTEND=noninteractive
tools=(debhelper lintian dpkg-dev fakeroot git)
if ! apt-get install -y --no-install-recommends "${tools[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${tools[@]}"
fi
apt-get build-dep -y ./

work=$(mktemp -d /tmp/hardenix-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
step "clean clone of $(git rev-parse --short HEAD) in $work"
[ -z "$(git status --porcelain)" ] || echo "note: uncommitted changes are not in the package"
git clone -q --no-local . "$work/hardenix"

step "dpkg-buildpackage -us -uc -b"
(cd "$work/hardenix" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
  { tail -n 60 "$work/build.log"; fail "the package did not build"; }
deb=$(ls "$work"/hardenix_*.deb)
for package in "$work"/*.deb; do
  dpkg-deb --contents "$package"
done
# The API reference, read from the package (an installed system may leave out /usr/share/doc).
reference=./usr/share/doc/libhardenix-dev/html
dev_contents=$(dpkg-deb --contents "$work"/libhardenix-dev_*.deb)
for page in index.html namespacehardenix_1_1bus.html error_8h.html; do
  grep -q " $reference/$page\$" <<<"$dev_contents" ||
    fail "libhardenix-dev has no API reference page $reference/$page"
done
echo "ok: libhardenix-dev has the API reference"

step "lintian"
lintian --fail-on error --info "$work"/hardenix_*.changes || fail "lintian reports errors"

step "the packaged unit"
# The package ships the unit that data/systemd's template gives for --prefix /usr, sandbox
# included: systemd-analyze rates it at most 1.5 (its threshold counts tenths).
dpkg-deb -x "$deb" "$work/unpacked"
packaged_unit=$work/unpacked/lib/systemd/system/hardenix-daemon.service
sed 's|@HARDENIX_DAEMON_PATH@|/usr/libexec/hardenix-daemon|' data/systemd/hardenix-daemon.service.in |
  diff - "$packaged_unit" || fail "the packaged unit is not data/systemd's template"
systemd-analyze security --offline=yes --threshold=15 --no-pager "$packaged_unit" | tail -n 1 ||
  fail "the packaged unit's sandbox is rated above 1.5"

step "install, purge and reinstall in a private namespace"
unshare --mount --pid --fork --mount-proc bash "$0" --inside "$deb" "$work"
step "done: the package builds, is lintian-clean of errors and installs, purges and reinstalls"
