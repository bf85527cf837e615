#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Installs the framework of a build (`cmake --install --component Development`) into a
temporary prefix, checks that the installed headers are the ones the README lists and that
each compiles on its own against the installed tree (so none includes a header that is not
installed), checks its pkg-config file and CMake package, that the shared library has its
SONAME and exports no symbol of the framework's private parts, builds examples/counter against
the installed copy with find_package, once with the shared and once with the static library,
and examples/inventory with the shared one, then runs them on a private bus: for Counter it
checks what the client prints, the signals the service sends, its introspection document, and
that each program says why it fails; for Inventory, that its client calls the method with a
struct and a dictionary, reads and sets the property, and receives the change announcement and
the signal (twice: the second run finds what the first one left).

usage: check_example.py BUILD_DIR SOURCE_DIR CXX_COMPILER [COMPILER_LAUNCHER]"""
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

build, source, compiler = sys.argv[1:4]
launcher = sys.argv[4] if len(sys.argv) > 4 else ""
NAME = "org.example.Counter"
INVENTORY = "org.example.Inventory"
# How long the service may take to own its name; it needs well under a second.
NAME_WAIT_SECONDS = 30


def run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.exit(f"FAILED: {shlex.join(args)}\n{done.stdout}{done.stderr}")
    return done.stdout


LIBRARY = "libhardenix"
SONAME = LIBRARY + ".so.0"
# Names from the libraries' private headers: none may be exported by the shared library.
PRIVATE_NAMES = ["bus::wire::", "bus::conn::", "bus::WorkerPool", "bus::CallLimiter",
                 "bus::CallRouter", "Connection::Impl", "dbusutil::ServiceState",
                 "dbusutil::CheckTicker", "dbusutil::ServerObject",
                 "dbusutil::InterfaceDescription", "dbusutil::PropChanges",
                 "CallerWatch::Notice", "ObjectProxy::SignalSide"]
# Names from the installed headers, defined in the library: these it must export.
API_NAMES = ["hardenix::bus::Connection::", "hardenix::dbusutil::Service::",
             "hardenix::proxy::ObjectProxy::", "hardenix::proxy::Subscription::",
             "hardenix::policykit1::MakeAuthority("]


def pkg_config(prefix, *args):
    pc_dirs = [d for d, _, files in os.walk(prefix) if "hardenix.pc" in files]
    if len(pc_dirs) != 1:
        sys.exit(f"FAILED: hardenix.pc installed in {pc_dirs}")
    env = dict(os.environ, PKG_CONFIG_PATH=pc_dirs[0])
    return run(["pkg-config", *args, "hardenix"], env=env).split()


def check_pkg_config(prefix):
    """hardenix.pc names an include folder with the headers, the C++ standard they need and
    the library; libsystemd only for a static link."""
    flags = pkg_config(prefix, "--cflags", "--libs")
    static_flags = pkg_config(prefix, "--cflags", "--libs", "--static")
    includes = [f[2:] for f in flags if f.startswith("-I")]
    libdirs = [f[2:] for f in flags if f.startswith("-L")]
    problems = []
    if not any(os.path.isfile(f"{d}/hardenix/bus/connection.h") for d in includes):
        problems.append(f"no hardenix/bus/connection.h under {includes}")
    if any(os.path.exists(f"{d}/hardenix/bus/wire.h") for d in includes):
        problems.append("the connection layer's own wire.h is installed")
    if "-std=c++20" not in flags:
        problems.append("the C++ standard the headers need is not named")
    for suffix in (".so", ".a"):
        if "-lhardenix" not in flags or \
                not any(os.path.isfile(f"{d}/{LIBRARY}{suffix}") for d in libdirs):
            problems.append(f"-lhardenix missing or {LIBRARY}{suffix} not found in {libdirs}")
    if "-lsystemd" in flags:
        problems.append("a program linked with the shared library is linked with libsystemd")
    if "-lsystemd" not in static_flags:
        problems.append(f"libsystemd is not linked statically: {static_flags}")
    if problems:
        sys.exit("FAILED: pkg-config hardenix: " + " ".join(flags) + "\n" + "\n".join(problems))


def check_shared_library(prefix):
    """The shared library is known by its SONAME and exports the API and nothing private."""
    libdirs = [f[2:] for f in pkg_config(prefix, "--libs-only-L")]
    path = next((f"{d}/{LIBRARY}.so" for d in libdirs if os.path.exists(f"{d}/{LIBRARY}.so")),
                None)
    if path is None:
        sys.exit(f"FAILED: no {LIBRARY}.so in {libdirs}")
    dynamic = run(["readelf", "-d", path])
    if f"Library soname: [{SONAME}]" not in dynamic:
        sys.exit(f"FAILED: {path} is not {SONAME}:\n{dynamic}")
    exported = run(["nm", "-D", "--defined-only", "-C", path]).splitlines()
    leaked = [line for line in exported if any(name in line for name in PRIVATE_NAMES)]
    missing = [name for name in API_NAMES if not any(name in line for line in exported)]
    if leaked or missing:
        sys.exit(f"FAILED: {path} exports private symbols {leaked[:20]} "
                 f"({len(leaked)}), does not export {missing}")


def documented_headers():
    """The headers the README's list of the installed framework names."""
    heading = "### The installed headers"
    with open(os.path.join(source, "README.md")) as readme:
        text = readme.read()
    if heading not in text:
        sys.exit(f"FAILED: the README has no section {heading!r}")
    section = text.split(heading, 1)[1].split("\n#", 1)[0]
    return set(re.findall(r"`(hardenix/\w+/\w+\.h)`", section))


def check_headers(prefix):
    """The installed headers are the documented ones, and each compiles alone: it includes
    everything it uses, and nothing that is not installed."""
    include = os.path.join(prefix, "include")
    installed = {os.path.relpath(os.path.join(d, f), include)
                 for d, _, files in os.walk(os.path.join(include, "hardenix")) for f in files}
    documented = documented_headers()
    if installed != documented:
        sys.exit(f"FAILED: installed but not in the README: {sorted(installed - documented)}; "
                 f"in the README but not installed: {sorted(documented - installed)}")

    # The library is built with hidden visibility: what a header declares is exported only
    # under the default visibility the header asks for. A header that declares nothing of its
    # own (no namespace hardenix) only gathers others.
    def declares_hidden(header):
        text = open(os.path.join(include, header)).read()
        return "namespace hardenix" in text and "#pragma GCC visibility push(default)" not in text
    hidden = [header for header in sorted(installed) if declares_hidden(header)]
    if hidden:
        sys.exit(f"FAILED: installed headers that leave their declarations hidden: {hidden}")

    def compile_alone(header):
        done = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", include,
                               "-x", "c++", "-"], input=f"#include <{header}>\n",
                              capture_output=True, text=True)
        return header, done.returncode, done.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        failed = [f"{header}:\n{errors}" for header, code, errors in
                  pool.map(compile_alone, sorted(installed)) if code != 0]
    if failed:
        sys.exit("FAILED: installed headers that do not compile alone:\n" + "\n".join(failed))


def build_example(prefix, work, name, static):
    """Builds the example `name` against the shared library, or with static against
    libhardenix.a, and checks that it loads libhardenix.so.0 exactly when linked with it."""
    example = os.path.join(work, f"{name}-static" if static else f"{name}-shared")
    configure = ["cmake", "-S", os.path.join(source, "examples", name), "-B", example,
                 "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={prefix}",
                 f"-DCMAKE_CXX_COMPILER={compiler}",
                 f"-Dhardenix_USE_STATIC_LIBS={'ON' if static else 'OFF'}"]
    if launcher:
        configure.append(f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}")
    run(configure)
    run(["cmake", "--build", example])
    for program in (f"{name}-server", f"{name}-client"):
        needed = re.findall(r"\(NEEDED\).*\[(.*)\]",
                            run(["readelf", "-d", os.path.join(example, program)]))
        if (SONAME in needed) == static:
            sys.exit(f"FAILED: {program} built {'static' if static else 'shared'} "
                     f"needs {needed}")
    return example


def check_components(prefix, work):
    """find_package finds the four components and no other, and leaves no libsystemd
    variables behind in its caller but its own (_hardenix_libsystemd_*)."""
    probe = os.path.join(work, "probe")
    os.makedirs(probe)
    with open(os.path.join(probe, "CMakeLists.txt"), "w") as f:
        f.write("""cmake_minimum_required(VERSION 3.23)
project(probe LANGUAGES CXX)
find_package(hardenix REQUIRED COMPONENTS bus dbusutil proxy policykit1)
foreach(component bus dbusutil proxy policykit1)
  if(NOT TARGET hardenix::${component})
    message(FATAL_ERROR "no target hardenix::${component}")
  endif()
endforeach()
find_package(hardenix QUIET COMPONENTS bus nosuchpart)
message(STATUS "with nosuchpart: found=${hardenix_FOUND}")
set(hardenix_USE_STATIC_LIBS ON)
find_package(hardenix REQUIRED COMPONENTS proxy)
get_cmake_property(variables VARIABLES)
list(FILTER variables INCLUDE REGEX "SYSTEMD|libsystemd")
list(FILTER variables EXCLUDE REGEX "_hardenix_libsystemd")
message(STATUS "variables: ${variables}.")
""")
    out = run(["cmake", "-S", probe, "-B", os.path.join(probe, "build"), "-G", "Ninja",
               f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_CXX_COMPILER={compiler}"])
    for want in ("with nosuchpart: found=0", "variables: ."):
        if want not in out:
            sys.exit(f"FAILED: find_package(hardenix): want {want!r} in\n{out}")


def wait_for_name(address, server, name=NAME):
    deadline = time.monotonic() + NAME_WAIT_SECONDS
    while time.monotonic() < deadline:
        if server.poll() is not None:
            sys.exit(f"FAILED: the server of {name} ended with {server.returncode}")
        owned = run(["busctl", f"--address={address}", "call", "org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name])
        if owned.strip() == "b true":
            return
        time.sleep(0.05)
    sys.exit(f"FAILED: {name} not owned after {NAME_WAIT_SECONDS} s")


def check_introspection(address):
    """The object describes its members with their argument names."""
    xml = run(["busctl", f"--address={address}", "introspect", "--xml-interface", NAME,
               "/org/example/Counter"])
    for part in ['<method name="Increment"><arg name="by" type="i" direction="in">',
                 '<arg name="value" type="i" direction="out">',
                 '<signal name="Incremented"><arg name="value" type="i">',
                 '<property name="Value" type="i" access="read">']:
        if part not in xml:
            sys.exit(f"FAILED: {part} not in the introspection document\n{xml}")


def check_failures_are_told(example, env):
    """A second server finds the name taken, and a client without a bus cannot connect: each
    ends with status 1 and says why."""
    no_bus = dict(env, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus_socket")
    for program, program_env, want in [("counter-server", env, f"name {NAME} already taken"),
                                       ("counter-client", no_bus, "counter-client: ")]:
        done = subprocess.run([os.path.join(example, program)], env=program_env,
                              capture_output=True, text=True, timeout=NAME_WAIT_SECONDS)
        if done.returncode != 1 or not done.stderr.startswith(f"{program}: ") or \
                want not in done.stderr:
            sys.exit(f"FAILED: {program} ended with {done.returncode} and said "
                     f"{done.stderr!r}, want status 1 and {want!r}")


def check_inventory(inventory, env, processes):
    """The Inventory client takes every step and sees each announcement, in order; the
    service's interface has the struct and dictionary argument, the signal and the property."""
    server = subprocess.Popen([os.path.join(inventory, "inventory-server")], env=env)
    processes.append(server)
    wait_for_name(env["DBUS_SYSTEM_BUS_ADDRESS"], server, INVENTORY)
    for before, after, item in [("nobody", "alice", 1), ("alice", "bob", 2)]:
        got = run([os.path.join(inventory, "inventory-client")], env=env,
                  timeout=NAME_WAIT_SECONDS)
        want = (f"Owner is {before}\nOwner changed to {after}\nAddItem returned {item}\n"
                f"ItemAdded {item} bolt with 1 attribute(s)\n")
        if got != want:
            sys.exit(f"FAILED: inventory-client printed {got!r}, want {want!r}")
    xml = run(["busctl", f"--address={env['DBUS_SYSTEM_BUS_ADDRESS']}", "introspect",
               "--xml-interface", INVENTORY, "/org/example/Inventory"])
    for part in ['<method name="AddItem"><arg name="item" type="(sid)" direction="in">',
                 '<arg name="attributes" type="a{sv}" direction="in">',
                 '<signal name="ItemAdded"><arg name="id" type="u">',
                 '<property name="Owner" type="s" access="readwrite">']:
        if part not in xml:
            sys.exit(f"FAILED: {part} not in Inventory's introspection document\n{xml}")


def run_example(example, inventory=None):
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    processes = [bus]
    try:
        address = bus.stdout.readline().strip()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        server = subprocess.Popen([os.path.join(example, "counter-server")], env=env)
        processes.append(server)
        wait_for_name(address, server)
        # Subscribed once it names the owner: the bus has its match rule by then.
        monitor = subprocess.Popen(["gdbus", "monitor", "--address", address, "--dest", NAME],
                                   stdout=subprocess.PIPE, text=True)
        processes.append(monitor)
        line = "-"
        while line and "is owned by" not in line:
            line = monitor.stdout.readline()
        if not line:
            sys.exit("FAILED: gdbus monitor ended before it watched the service")
        got = [run([os.path.join(example, "counter-client")], env=env) for _ in range(2)]
        want = ["Increment(5) returned 5, Value is 5\n", "Increment(5) returned 10, Value is 10\n"]
        if got != want:
            sys.exit(f"FAILED: the client printed {got}, want {want}")
        signals = []
        while len(signals) < 2:
            line = monitor.stdout.readline()
            if not line:
                break
            if f"{NAME}.Incremented" in line:
                signals.append(line.split(f"{NAME}.Incremented", 1)[1].strip())
        if signals != ["(5,)", "(10,)"]:
            sys.exit(f"FAILED: Incremented signals {signals}, want (5,) and (10,)")
        check_introspection(address)
        check_failures_are_told(example, env)
        if inventory:
            check_inventory(inventory, env, processes)
    finally:
        for process in reversed(processes):
            process.terminate()
            process.wait()


with tempfile.TemporaryDirectory(prefix="hardenix-example-") as work:
    prefix = os.path.join(work, "prefix")
    run(["cmake", "--install", build, "--prefix", prefix, "--component", "Development"])
    check_headers(prefix)
    check_pkg_config(prefix)
    check_shared_library(prefix)
    check_components(prefix, work)
    run_example(build_example(prefix, work, "counter", static=False),
                build_example(prefix, work, "inventory", static=False))
    run_example(build_example(prefix, work, "counter", static=True))
print("example check: ok")
