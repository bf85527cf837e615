#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# What one hostile Properties.Set costs the daemon: run inside the sandbox, e.g.
#   build/bin/hardenix-sandbox --start -- /usr/bin/python3 bench/hostile_set.py
# For each payload, uid 65534 sends Set("x", "y", <payload>) to the daemon's object while root
# calls Status (and Introspect, which keeps the daemon from its idle exit) every 20 ms; prints
# the daemon's peak resident memory (VmHWM, reset before each payload) before and after, how
# long the Set took to be answered and with what, the daemon's CPU time (all threads, the
# Status and Introspect calls included), and the slowest Status answered meanwhile.
import os
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib

NAME = "com.velmor.daemon.Hardenix"
PATH = "/com/velmor/daemon/Hardenix"

# Runs as uid 65534: builds the payload, sends the Set, prints "seconds error-name".
SENDER = r"""
import sys, time
from gi.repository import Gio, GLib
kind, size = sys.argv[1], int(sys.argv[2])
if kind == "ay":
    value = GLib.Variant("ay", bytes(size))
elif kind == "as":
    value = GLib.Variant("as", [""] * size)
else:
    value = GLib.Variant("a{sv}", {"k%d" % i: GLib.Variant("a{sv}", {"x": GLib.Variant("s", "")})
                                   for i in range(size)})
bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
start = time.monotonic()
try:
    bus.call_sync("com.velmor.daemon.Hardenix", "/com/velmor/daemon/Hardenix",
                  "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("x", "y", value)), None, 0, 120000, None)
    print(time.monotonic() - start, "no-error")
except GLib.Error as e:
    print(time.monotonic() - start, Gio.DBusError.get_remote_error(e))
"""


def daemon_pid(bus):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (NAME,)), None, 0,
                          5000, None)
    return reply.unpack()[0]


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_calls(bus, stop, slowest):
    while not stop.is_set():
        start = time.monotonic()
        try:
            bus.call_sync(NAME, PATH, NAME, "Status", None, None, 0, 30000, None)
        except GLib.Error:
            pass  # timed out: counted by its time
        slowest[0] = max(slowest[0], time.monotonic() - start)
        # Introspection counts as activity: the daemon's idle exit must not end the run.
        bus.call_sync(NAME, PATH, "org.freedesktop.DBus.Introspectable", "Introspect", None, None,
                      0, 30000, None)
        time.sleep(0.02)


def attack(bus, kind, size, wire_mib):
    pid = daemon_pid(bus)
    reset_peak(pid)
    before = peak_kib(pid)
    cpu_before = cpu_seconds(pid)
    stop, slowest = threading.Event(), [0.0]
    watcher = threading.Thread(target=status_calls, args=(bus, stop, slowest))
    watcher.start()
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          sys.executable, "-c", SENDER, kind, str(size)],
                         capture_output=True, text=True, check=True).stdout.split()
    stop.set()
    watcher.join()
    after = peak_kib(pid)
    cpu = cpu_seconds(pid) - cpu_before
    print("%-26s wire %6.1f MiB  peak %7.1f -> %7.1f MiB (+%.1f)  answered in %.3f s (%s)"
          "  daemon CPU %.2f s  slowest Status %.1f ms" % (
              "%s x %d" % (kind, size), wire_mib, before / 1024, after / 1024,
              (after - before) / 1024, float(out[0]), out[1], cpu, slowest[0] * 1000))


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM)
    bus.call_sync(NAME, PATH, NAME, "Status", None, None, 0, 30000, None)  # started and ready
    mib = 1 << 20
    for kind, size, wire in [("ay", 4 * mib, 4), ("ay", 16 * mib, 16), ("ay", 32 * mib - 4096, 32),
                             ("as", 1 << 20, 8), ("a{sv}", 100000, 4.6)]:
        attack(bus, kind, size, wire)


if __name__ == "__main__":
    main()
