#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Sets the Inventory example written with hardenix (examples/inventory) beside the same
service and client written with sdbus-c++ 1.2 (bench/inventory_sdbuscpp) and prints, for each
and as the ratio hardenix / sdbus-c++: the lines of the shared header, the server and the
client (neither blank nor comments), the CPU time to compile each source (its own compile
command from the build, median of three), the stripped size of each program, and the server's
threads and resident memory once it owns its name and again after one run of the client
(which must succeed). The framework is installed from a build (its Development component) into
a temporary prefix, as an outside project would find it.

usage: inventory_compare.py BUILD_DIR [CXX_COMPILER]"""
import json
import os
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
compiler = sys.argv[2] if len(sys.argv) > 2 else "clang++"
NAME = "org.example.Inventory"
PAIRS = {"hardenix": os.path.join(source, "examples/inventory"),
         "sdbus-c++": os.path.join(source, "bench/inventory_sdbuscpp")}
FILES = ["inventory.h", "server.cpp", "client.cpp"]


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"FAILED: {shlex.join(args)}\n{done.stdout}{done.stderr}")
    return done.stdout


def code_lines(path):
    """Lines that are neither blank nor comments (// lines)."""
    with open(path) as f:
        return sum(1 for line in f if line.strip() and not line.strip().startswith("//"))


def build_pair(folder, out, prefix):
    run(["cmake", "-S", folder, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_CXX_COMPILER={compiler}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"])
    run(["cmake", "--build", out, "-j2"])
    with open(os.path.join(out, "compile_commands.json")) as f:
        return {os.path.basename(c["file"]): c for c in json.load(f)}


def compile_cpu(command):
    """CPU seconds (user + system) of one compile command, median of three runs."""
    times = []
    for _ in range(3):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        run(shlex.split(command["command"]), cwd=command["directory"])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        times.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return statistics.median(times)


def stripped_size(program, work):
    copy = os.path.join(work, "stripped")
    shutil.copy(program, copy)
    run(["strip", "--strip-all", copy])
    return os.path.getsize(copy)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def wait_for_name(address, server):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and server.poll() is None:
        owned = run(["busctl", f"--address={address}", "call", "org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", NAME])
        if owned.strip() == "b true":
            return
        time.sleep(0.05)
    sys.exit(f"FAILED: {NAME} not owned")


def server_figures(out):
    """Threads and RSS (KiB) of the server: idle, and after one client run."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    server = None
    try:
        address = bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        server = subprocess.Popen([os.path.join(out, "inventory-server")], env=env)
        wait_for_name(address, server)
        time.sleep(0.5)
        idle = proc_status(server.pid)
        client = run([os.path.join(out, "inventory-client")], env=env, timeout=30)
        time.sleep(0.5)
        return idle, proc_status(server.pid), client
    finally:
        for process in [server, bus]:
            if process:
                process.terminate()
                process.wait()


def measure(label, folder, work, prefix):
    out = os.path.join(work, re.sub(r"\W", "", label))
    commands = build_pair(folder, out, prefix)
    f = {}
    for name in FILES:
        f[f"lines {name}"] = code_lines(os.path.join(folder, name))
    f["lines in all"] = sum(f[f"lines {name}"] for name in FILES)
    for name in ["server.cpp", "client.cpp"]:
        f[f"compile CPU {name} (s)"] = compile_cpu(commands[name])
    for program in ["inventory-server", "inventory-client"]:
        f[f"stripped {program} (KiB)"] = stripped_size(os.path.join(out, program), work) / 1024
    idle, after, client = server_figures(out)
    f["server threads, idle"], f["server RSS idle (KiB)"] = idle
    f["server threads, after the client"], f["server RSS after the client (KiB)"] = after
    print(f"{label} client printed:\n{client}", end="")
    return f


with tempfile.TemporaryDirectory(prefix="hardenix-inventory-") as work:
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", build, "--prefix", prefix, "--component", "Development"])
    figures = {label: measure(label, folder, work, prefix) for label, folder in PAIRS.items()}
print(f"\n{'figure':36} {'hardenix':>10} {'sdbus-c++':>10} {'ratio':>7}")
for name in figures["hardenix"]:
    ours, theirs = figures["hardenix"][name], figures["sdbus-c++"][name]
    ratio = ours / theirs if theirs else 0
    print(f"{name:36} {ours:10.2f} {theirs:10.2f} {ratio:7.2f}")
