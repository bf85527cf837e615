#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Installs a build with `cmake --install` into a DESTDIR, once with --prefix /usr and once
with the default /usr/local, and checks the installed files against each other and against
the folders that their readers (dbus-daemon, polkitd, systemd, man) really read for /usr (the
same folders under the prefix for any other), and the unit's sandbox with
`systemd-analyze security`. Then installs it without a DESTDIR into a fresh prefix, in a mount
namespace of its own whose /etc, /usr, /var, /opt, /srv, /root and /home are overlays, and
checks that nothing was written outside the prefix.

usage: check_install.py BUILD_DIR SOURCE_DIR CONFIGURED_PREFIX"""
import configparser
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NAME = "com.velmor.daemon.Hardenix"
MAX_EXPOSURE = 1.5
build, source, configured_prefix = sys.argv[1:4]
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)
    return ok


def ini(path, section):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser[section]


def find(root, name):
    hits = [os.path.join(d, name) for d, _, files in os.walk(root) if name in files]
    check(len(hits) == 1, f"{name}: installed {len(hits)} times under {root}: {hits}")
    return hits[0] if hits else None


def host(destdir, path):
    """The path as the running system will see it."""
    return "/" + os.path.relpath(path, destdir)


def placed(prefix, system_dir):
    """Where an install to PREFIX puts what a system install (prefix /usr) puts into
    SYSTEM_DIR: there for /usr, else the same folder under the prefix (/usr/share/x and /etc/x
    become PREFIX/share/x and PREFIX/etc/x)."""
    if prefix == "/usr":
        return system_dir
    return prefix + re.sub(r"^/usr(?=/)", "", system_dir)


# Where the readers look, asked of the installed readers themselves.
unit_dirs = subprocess.run(["systemd-analyze", "--system", "unit-paths"], check=True,
                           capture_output=True, text=True).stdout.split()
policy_dirs = ["/usr/share/dbus-1/system.d", "/etc/dbus-1/system.d"]
service_dirs = ["/usr/local/share/dbus-1/system-services", "/usr/share/dbus-1/system-services",
                "/lib/dbus-1/system-services"]
polkit_dirs = ["/usr/share/polkit-1/actions"]


def check_prefix(prefix):
    destdir = tempfile.mkdtemp(prefix="hardenix-install-")
    args = ["cmake", "--install", build] + (["--prefix", prefix] if prefix else [])
    run = subprocess.run(args, env=dict(os.environ, DESTDIR=destdir), capture_output=True,
                         text=True)
    if not check(run.returncode == 0, f"{args}: {run.stderr}"):
        return
    prefix = prefix or configured_prefix
    unit_path = find(destdir, "hardenix-daemon.service")
    activation_path = find(destdir, NAME + ".service")
    policy_path = find(destdir, NAME + ".conf")
    action_path = find(destdir, NAME + ".policy")
    interface_path = find(destdir, NAME + ".xml")
    if None in (unit_path, activation_path, policy_path, action_path, interface_path):
        return
    for path, dirs in ((unit_path, unit_dirs), (activation_path, service_dirs),
                       (policy_path, policy_dirs), (action_path, polkit_dirs)):
        dirs = [placed(prefix, d) for d in dirs]
        check(os.path.dirname(host(destdir, path)) in dirs,
              f"{prefix}: {host(destdir, path)} is not where its reader looks ({dirs})")
    check(host(destdir, interface_path).endswith("/share/dbus-1/interfaces/" + NAME + ".xml"),
          f"{prefix}: interface file at {host(destdir, interface_path)}")

    unit = ini(unit_path, "Service")
    unit_doc = ini(unit_path, "Unit").get("Documentation", "")
    activation = ini(activation_path, "D-BUS Service")
    daemon = unit.get("ExecStart")
    check(daemon == prefix + "/libexec/hardenix-daemon", f"{prefix}: ExecStart={daemon}")
    check(activation.get("Exec") == daemon, f"{prefix}: Exec={activation.get('Exec')}")
    check(os.access(destdir + daemon, os.X_OK), f"{prefix}: {daemon} is not installed")
    check(unit.get("BusName") == NAME and activation.get("Name") == NAME,
          f"{prefix}: bus names {unit.get('BusName')} / {activation.get('Name')}")
    check(activation.get("SystemdService") == os.path.basename(unit_path),
          f"{prefix}: SystemdService={activation.get('SystemdService')}")

    policy = ET.parse(policy_path).getroot()
    owners = [p.get("user") for p in policy.findall("policy") for a in p.findall("allow")
              if a.get("own") == NAME]
    check(owners == ["root"], f"{prefix}: name owners in the bus policy: {owners}")
    check(any(a.get("send_destination") == NAME for a in policy.iter("allow")),
          f"{prefix}: the bus policy lets nobody call {NAME}")
    actions = [a.get("id") for a in ET.parse(action_path).getroot().findall("action")]
    check(actions == [NAME], f"{prefix}: polkit actions {actions}")
    interfaces = [i.get("name") for i in ET.parse(interface_path).getroot().findall("interface")]
    check(interfaces == [NAME], f"{prefix}: interfaces {interfaces}")

    # Every page the unit names is installed, and man finds it there.
    pages = re.findall(r"man:([\w.-]+)\((\d)\)", unit_doc)
    check(len(pages) == 3, f"{prefix}: Documentation={unit_doc}")
    manpath = destdir + prefix + "/share/man"
    for page, section in pages:
        path = f"{manpath}/man{section}/{page}.{section}"
        if check(os.path.isfile(path), f"{prefix}: {path} is missing"):
            shown = subprocess.run(["man", "-l", path], capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80"))
            check(shown.returncode == 0 and page.split(".")[0] in shown.stdout,
                  f"{prefix}: man -l {path}: {shown.stderr}")
    # systemd-analyze checks the unit with the man pages it names found in the DESTDIR, and
    # with the daemon where the DESTDIR has it (its path under the prefix is checked above).
    verified = os.path.join(destdir, "verify", os.path.basename(unit_path))
    os.makedirs(os.path.dirname(verified))
    with open(unit_path) as f:
        text = f.read().replace("ExecStart=" + daemon, "ExecStart=" + destdir + daemon)
    with open(verified, "w") as f:
        f.write(text)
    verify = subprocess.run(["systemd-analyze", "verify", verified], capture_output=True,
                            text=True, env=dict(os.environ, MANPATH=manpath))
    check(verify.returncode == 0 and verify.stderr == "",
          f"{prefix}: systemd-analyze verify: {verify.stderr}")
    # The unit's sandbox as systemd rates it (0 for the tightest, 10 for none): no more exposed
    # than Debian's systemd-hostnamed (1.5).
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                               verified], capture_output=True, text=True)
    score = re.search(r"^→ Overall exposure level for hardenix-daemon\.service: (\d+\.\d+) ",
                      security.stdout, re.M)
    if check(security.returncode == 0 and score,
             f"{prefix}: systemd-analyze security: {security.stdout}{security.stderr}"):
        check(float(score.group(1)) <= MAX_EXPOSURE,
              f"{prefix}: exposure {score.group(1)} > {MAX_EXPOSURE}:\n{security.stdout}")

    check(os.path.isfile(f"{destdir}{prefix}/share/bash-completion/completions/hardenixctl"),
          f"{prefix}: no bash completion")
    check(os.path.isfile(f"{destdir}{prefix}/share/zsh/vendor-completions/_hardenixctl"),
          f"{prefix}: no zsh completion")
    # fish's folder comes from fish.pc when fish is installed, else it is under the prefix.
    check(find(destdir, "hardenixctl.fish") is not None, f"{prefix}: no fish completion")
    # The Ansible collection, in the folder its README tells ANSIBLE_COLLECTIONS_PATH to name.
    collection = f"{destdir}{prefix}/share/hardenix/ansible/ansible_collections/velmor/hardenix"
    for part in ("galaxy.yml", "meta/runtime.yml", "plugins/modules/hardening.py"):
        check(os.path.isfile(os.path.join(collection, part)),
              f"{prefix}: the Ansible collection has no {part} under {collection}")

    # The framework for other projects: headers under include/hardenix, the CMake package and
    # the pkg-config file under the prefix's library folder (check_example.py uses them).
    check(os.path.isfile(f"{destdir}{prefix}/include/hardenix/dbusutil/service.h"),
          f"{prefix}: the framework's headers are not under {prefix}/include/hardenix")
    for name in ("hardenixConfig.cmake", "hardenix.pc"):
        path = find(destdir, name)
        check(path is None or host(destdir, path).startswith(prefix + "/lib"),
              f"{prefix}: {name} at {path and host(destdir, path)}")
    ctl = subprocess.run([f"{destdir}{prefix}/bin/hardenixctl", "--version"],
                         capture_output=True, text=True).stdout
    with open(os.path.join(source, "debian/changelog")) as changelog:
        packaged = re.match(r"hardenix \(([^-)]+)", changelog.readline()).group(1)
    check(ctl == f"hardenixctl {packaged}\n", f"{prefix}: {ctl!r}, debian/changelog {packaged}")

    # The state file is installed once, and an installed one is the administrator's.
    state = destdir + placed(prefix, "/etc/hardenix/state/Enable")
    if check(os.path.isfile(state), f"{prefix}: no initial state file at {host(destdir, state)}"):
        check(open(state).read() == "close", f"{prefix}: initial state file")
        with open(state, "w") as f:
            f.write("open")
        subprocess.run(args, env=dict(os.environ, DESTDIR=destdir), capture_output=True,
                       check=True)
        check(open(state).read() == "open", f"{prefix}: a second install replaced the state file")
    subprocess.run(["rm", "-rf", destdir], check=True)


# Mounts tmpfs-backed overlays over the system's folders in a private mount namespace, runs
# the install there and lists what the overlays caught ("written PATH": every file or folder it
# created or changed in them), then its manifest ("installed PATH"). The build folder is an
# overlay too, so that the manifest this install writes there is its own, whatever other
# installs of the build run beside it.
CONFINED_INSTALL = r"""
set -e
changes=$(mktemp -d /tmp/hardenix-overlays.XXXXXX)
mount -t tmpfs tmpfs "$changes"
overlay() { # overlay NAME FOLDER
  mkdir -p "$changes/$1/upper" "$changes/$1/work"
  mount -t overlay overlay \
    -o "lowerdir=$2,upperdir=$changes/$1/upper,workdir=$changes/$1/work" "$2"
}
for dir in etc usr var opt srv root home; do
  if [ -d "/$dir" ] && [ ! -L "/$dir" ]; then overlay "$dir" "/$dir"; fi
done
overlay build "$1"
cmake --install "$1" --prefix "$2" >&2
for dir in etc usr var opt srv root home; do
  [ -d "$changes/$dir/upper" ] || continue
  (cd "$changes/$dir/upper" && find . -mindepth 1 | sed "s|^\.|written /$dir|")
done
sed 's/^/installed /' "$1/install_manifest.txt"
"""


def check_confined_to_prefix():
    """An install to a fresh prefix without a DESTDIR writes under that prefix only, and its
    activation file and unit start the daemon installed there."""
    prefix = tempfile.mkdtemp(prefix="hardenix-prefix-")
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          CONFINED_INSTALL, "confined-install", build, prefix],
                         capture_output=True, text=True)
    if check(run.returncode == 0, f"install to {prefix} in a namespace: {run.stderr}"):
        lines = [line.split(" ", 1) for line in run.stdout.splitlines()]
        written = [path for kind, path in lines if kind == "written"]
        installed = [path for kind, path in lines if kind == "installed"]
        check(not written, f"{prefix}: the install wrote outside its prefix: {written}")
        check(installed, f"{prefix}: the install manifest is empty")
        outside = [path for path in installed if not path.startswith(prefix + "/")]
        check(not outside, f"{prefix}: installed outside the prefix: {outside}")
        daemon = prefix + "/libexec/hardenix-daemon"
        for name, section, key in ((NAME + ".service", "D-BUS Service", "Exec"),
                                   ("hardenix-daemon.service", "Service", "ExecStart")):
            path = find(prefix, name)
            named = path and ini(path, section).get(key)
            check(named == daemon, f"{prefix}: {name} has {key}={named}, want {daemon}")
    subprocess.run(["rm", "-rf", prefix], check=True)


# --prefix /usr as a package builds, then the prefix the build was configured with
# (/usr/local by default), then a fresh prefix without a DESTDIR.
for p in ("/usr", None):
    check_prefix(p)
check_confined_to_prefix()
for p in problems:
    print("FAILED:", p)
print("install check:", "ok" if not problems else f"{len(problems)} problems")
sys.exit(1 if problems else 0)
