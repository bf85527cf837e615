#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Boots the real systemd as PID 1 of private PID, mount, UTS, IPC and network namespaces, over
# a root file system that leaves the host untouched, with the project's installed files laid
# over it. Started by the tests (tests/systemd/booted_systemd.cpp) as
#
#   unshare --pid --fork --kill-child --mount --uts --ipc --net --propagation private \
#     boot-systemd.sh STATE INSTALLED
#
# so that it runs as the namespaces' PID 1 and becomes systemd by exec. STATE is a folder the
# test made: its file systemd.log receives systemd's own log, and a tmpfs mounted on its
# folder changes/ (seen only in these namespaces) holds everything the booted system writes.
# INSTALLED is a DESTDIR into which the build was installed (cmake --install --prefix /usr).
#
# What keeps the host as it was:
# - /etc, /usr, /var and /root are overlays whose changes live in that tmpfs; /tmp, /run and
#   /dev are fresh tmpfs (systemd-tmpfiles empties the /tmp it sees at boot), /dev with only
#   the pseudo devices copied from the host's; /proc is this PID namespace's, with /proc/sys
#   read-only; /sys is read-only but for the cgroup hierarchies, which sit in a /sys/fs/cgroup
#   of the namespace's own;
# - the processes live in a cgroup of their own below this process's (STATE's name in each
#   hierarchy, listed in STATE/cgroups), which the test removes after the namespace has ended;
# - only the units the tests need are started (the target below wants dbus.socket alone),
#   every unit that the basic targets would pull in is masked, and so is every generator
#   (fstab, gettys, System V scripts): no gettys, udev, clock, sysctl, modules or journal.
# The namespace ends with its PID 1: unshare's --kill-child kills it when unshare ends.
set -euo pipefail

state=$1
installed=$2
changes=$state/changes
name=$(basename "$state")

mount -t tmpfs -o mode=0755 tmpfs "$changes"
for dir in etc usr var root; do
  mkdir -p "$changes/$dir/upper" "$changes/$dir/work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$changes/$dir/upper,workdir=$changes/$dir/work" "/$dir"
done
# The installed tree over the root (through /lib -> usr/lib and the like on a merged /usr).
tar -C "$installed" -c . | tar -C / -x --keep-directory-symlink --no-same-owner

# A /dev of pseudo devices. systemd logs to /dev/kmsg, which here is the test's log file.
dev=$changes/dev
mkdir -p "$dev"
mount -t tmpfs -o mode=0755,nosuid tmpfs "$dev"
for node in null zero full random urandom tty; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
touch "$dev/kmsg" "$dev/console"
mount --bind "$state/systemd.log" "$dev/kmsg"
mount --bind /dev/null "$dev/console"
mkdir -p "$dev/pts" "$dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts"
ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
mount --move "$dev" /dev

# The cgroup of this namespace, below ours in every hierarchy (read once: moving changes it).
# A new cpuset has no CPUs nor memory nodes until given its parent's.
cgroups=$(cat /proc/self/cgroup)
while IFS=: read -r _ controllers path; do
  case $controllers in
    "") mountpoint=/sys/fs/cgroup/unified ;;
    name=*) mountpoint=/sys/fs/cgroup/${controllers#name=} ;;
    *) mountpoint=/sys/fs/cgroup/$controllers ;;
  esac
  [ -d "$mountpoint" ] || continue
  parent=$mountpoint${path%/}
  mkdir "$parent/$name"
  for setting in cpuset.cpus cpuset.mems; do
    [ ! -e "$parent/$setting" ] || cat "$parent/$setting" >"$parent/$name/$setting"
  done
  echo "$parent/$name" >>"$state/cgroups"
  echo $$ >"$parent/$name/cgroup.procs"
done <<<"$cgroups"

# A /sys/fs/cgroup of its own, holding the host's hierarchies: systemd adds links and
# hierarchies there and then remounts it read-only, which on the host's own tmpfs would change
# it for the host too.
mkdir -p "$changes/cgroup"
mount --rbind /sys/fs/cgroup "$changes/cgroup"
mount -t tmpfs -o mode=0755,nosuid,nodev,noexec tmpfs /sys/fs/cgroup
for hierarchy in "$changes"/cgroup/*/; do
  hierarchy=$(basename "$hierarchy")
  [ ! -L "$changes/cgroup/$hierarchy" ] || continue
  mkdir "/sys/fs/cgroup/$hierarchy"
  mount --bind "$changes/cgroup/$hierarchy" "/sys/fs/cgroup/$hierarchy"
done
umount -l "$changes/cgroup"

mount -t proc proc /proc
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -o remount,bind,ro /sys
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs /run

units=/etc/systemd/system
mkdir -p "$units" /etc/systemd/system-generators
for wants in /lib/systemd/system/{sysinit,local-fs,swap,timers}.target.wants \
  /etc/systemd/system/{sysinit,local-fs,swap,timers}.target.wants; do
  [ -d "$wants" ] || continue
  for unit in "$wants"/*; do
    [ -e "$unit" ] || [ -L "$unit" ] || continue
    ln -sf /dev/null "$units/$(basename "$unit")"
  done
done
for unit in getty.target getty@.service console-getty.service serial-getty@.service \
  systemd-udevd.service systemd-udev-trigger.service systemd-timesyncd.service \
  systemd-sysctl.service systemd-modules-load.service kmod-static-nodes.service \
  systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket \
  systemd-journald-audit.socket systemd-initctl.socket systemd-logind.service systemd-random-seed.service \
  systemd-remount-fs.service systemd-fsck-root.service systemd-fsck@.service \
  systemd-binfmt.service systemd-pstore.service systemd-hwdb-update.service \
  systemd-quotacheck.service quotaon.service; do
  ln -sf /dev/null "$units/$unit"
done
for generator in /lib/systemd/system-generators/*; do
  ln -sf /dev/null "/etc/systemd/system-generators/$(basename "$generator")"
done
cat >"$units/hardenix-test.target" <<'EOF'
[Unit]
Description=hardenix test system: the system bus and what it activates
DefaultDependencies=no
Wants=dbus.socket
EOF

exec env -i container=hardenix-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  SYSTEMD_LOG_TARGET=kmsg SYSTEMD_LOG_LEVEL=info \
  /lib/systemd/systemd --system --unit=hardenix-test.target
