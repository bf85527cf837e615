#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Ansible module velmor.hardenix.hardening, run by ansible-playbook (connection local)
against hardenix-daemon in hardenix-sandbox with the real polkitd:

- switching on twice: the first run changes the host, the second changes nothing; the facts
  are those `hardenixctl status --json` reports;
- check mode with --diff: reports the switch and its diff, changes nothing;
- a switch as nobody, whom polkit refuses: the task fails with the very sentence hardenixctl
  gives for the refusal, and nothing changes;
- misuse (no hardenixctl, wrong passwords) fails before anything is switched;
- switching off with --diff and the deleteadm flag;
- the hardening script ran for the two switches only, with the flag and the passwords in order;
- the passwords appear in no output (every run is -vvv) and in no file written meanwhile.

usage: hardenix-sandbox -- check_module.py WORK_DIR HARDENIXCTL COLLECTIONS_DIR VERSION
Exit status 0 when every check holds, 1 otherwise, 77 (skipped) without ansible-playbook."""
import atexit
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77
# The harness's fake hardening script records its arguments, the passwords among them, in a
# folder of its own under /tmp: that is the test's record of what the daemon did, not a leak.
SCRIPT_RECORDS = "hardenix-script-"
LARGEST_SCANNED_FILE = 16 << 20
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]

work, hardenixctl, collections = map(os.path.abspath, sys.argv[1:4])
version = sys.argv[4]
sandbox = os.environ["HARDENIX_SANDBOX"]
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)
        print("FAILED: " + what)
    return ok


class Controller:
    """Who runs ansible-playbook, from which playbooks, collection and hardenixctl, with its own
    home, temporary folder and tree callback results under base."""

    def __init__(self, base, playbooks, collections_dir, ctl, prefix=()):
        self.base, self.playbooks, self.ctl, self.prefix = base, playbooks, ctl, list(prefix)
        self.env = dict(os.environ, HOME=os.path.join(base, "home"),
                        ANSIBLE_LOCAL_TEMP=os.path.join(base, "tmp"),
                        ANSIBLE_CONFIG=os.path.join(playbooks, "ansible.cfg"),
                        ANSIBLE_COLLECTIONS_PATH=collections_dir,
                        PATH=os.path.dirname(ctl) + os.pathsep + os.environ["PATH"],
                        HARDENIX_TEST_PASSWORDS="\n".join(PASSWORDS))
        for folder in ("home", "tmp"):
            os.makedirs(os.path.join(base, folder), exist_ok=True)


class Play:
    """One ansible-playbook run: its exit status, output, recap counts and last task result."""

    def __init__(self, name, playbook, *options, by):
        tree = os.path.join(by.base, "tree", name)
        args = ["ansible-playbook", "-vvv", os.path.join(by.playbooks, playbook),
                "-e", "work=" + work] + list(options)
        began = time.monotonic()
        run = subprocess.run(by.prefix + args, env=dict(by.env, ANSIBLE_CALLBACK_TREE_DIR=tree),
                             cwd=by.base, capture_output=True, text=True, check=False)
        seconds = time.monotonic() - began
        self.name = name
        self.rc = run.returncode
        self.output = run.stdout + run.stderr
        with open(os.path.join(work, name + ".log"), "w") as log:
            log.write(self.output)
        print(f"==== {name}: ansible-playbook {' '.join(options)} {playbook}: "
              f"exit status {self.rc} after {seconds:.1f} s")
        print(self.output)
        recap = re.search(r"^localhost\s*:\s*(.*)$", self.output, re.MULTILINE)
        self.recap = dict((k, int(v)) for k, v in re.findall(r"(\w+)=(\d+)", recap.group(1))) \
            if recap else {}
        try:
            with open(os.path.join(tree, "localhost")) as result:
                self.result = json.load(result)
        except (OSError, ValueError):
            self.result = {}

    def expect(self, rc, **counts):
        check(self.rc == rc, f"{self.name}: exit status {self.rc}, not {rc}")
        for key, value in counts.items():
            check(self.recap.get(key) == value,
                  f"{self.name}: {key}={self.recap.get(key)} in the recap, not {value}")


def state_word():
    with open(os.path.join(sandbox, "etc/hardenix/state/Enable")) as state:
        return state.read().strip()


def hardenixctl_status():
    run = subprocess.run([hardenixctl, "--json", "status"], capture_output=True, text=True,
                         check=True)
    return json.loads(run.stdout)


def refusal_sentence():
    """What hardenixctl itself says when nobody tries to switch the hardening off."""
    run = subprocess.run(AS_NOBODY + [NOBODY.ctl, "--no-ask-password", "disable"],
                         input="".join(p + "\n" for p in PASSWORDS), capture_output=True,
                         text=True, check=False)
    check(run.returncode != 0 and run.stderr.strip(),
          f"hardenixctl disable as nobody: exit status {run.returncode}, {run.stderr!r}")
    return run.stderr.strip()


def script_runs():
    """The arguments of each run of the sandbox's hardening script, in the order they started, as
    the harness's fake script recorded them (tests/support/fake_script.cpp: runs/<start>-<pid>.rec
    in the folder the script names, NUL-terminated fields: standard input, state, argument
    count, the arguments)."""
    with open(os.path.join(sandbox, "etc/hardenix/script/hardenix.sh")) as script:
        records = os.path.join(re.search(r"^d='([^']*)'$", script.read(), re.M).group(1), "runs")
    runs = []
    for name in sorted(f for f in os.listdir(records) if f.endswith(".rec")):
        with open(os.path.join(records, name), "rb") as record:
            fields = record.read().decode().split("\0")
        runs.append(fields[3:3 + int(fields[2])])
    return runs


def shown(runs):
    """Runs with each password replaced by its name, fit for the test's output."""
    names = {p: f"<password {i + 1}>" for i, p in enumerate(PASSWORDS)}
    return [[names.get(arg, arg) for arg in run] for run in runs]


def files_holding(secret_values, roots, since=None, follow=False):
    """Regular files under roots that hold one of the values (and were changed since `since`)."""
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root, followlinks=follow):
            dirs[:] = [d for d in dirs if not d.startswith(SCRIPT_RECORDS)]
            for name in files:
                path = os.path.join(folder, name)
                try:
                    info = os.stat(path)
                    if not os.path.isfile(path) or info.st_size > LARGEST_SCANNED_FILE:
                        continue
                    if since is not None and info.st_mtime < since:
                        continue
                    with open(path, "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                if any(s.encode() in data for s in secret_values):
                    found.append(path)
    return found


sys.stdout.reconfigure(line_buffering=True)
if not shutil.which("ansible-playbook"):
    print("ansible-playbook is not installed (scripts/install-deps.sh installs ansible-core)")
    sys.exit(SKIPPED)

started = time.time()
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
PASSWORDS = ["sys-" + secrets.token_hex(8), "sec-" + secrets.token_hex(8),
             "aud-" + secrets.token_hex(8)]
ROOT = Controller(work, HERE, collections, hardenixctl)
# nobody may not reach the build folders (scripts/test.sh makes them private to root) nor the
# checkout: its runs use copies of the playbooks, the collection and hardenixctl in a folder of
# its own.
nobody_dir = tempfile.mkdtemp(prefix="hardenix-ansible-nobody-")
atexit.register(shutil.rmtree, nobody_dir, ignore_errors=True)
shutil.copytree(HERE, os.path.join(nobody_dir, "playbooks"),
                ignore=shutil.ignore_patterns("__pycache__"))
shutil.copytree(os.path.join(collections, "ansible_collections"),
                os.path.join(nobody_dir, "collections", "ansible_collections"),
                ignore=shutil.ignore_patterns("__pycache__"))
os.makedirs(os.path.join(nobody_dir, "bin"))
shutil.copy2(hardenixctl, os.path.join(nobody_dir, "bin"))
NOBODY = Controller(nobody_dir, os.path.join(nobody_dir, "playbooks"),
                    os.path.join(nobody_dir, "collections"),
                    os.path.join(nobody_dir, "bin", os.path.basename(hardenixctl)), AS_NOBODY)
for folder, _, files in os.walk(nobody_dir):
    for name in [folder] + [os.path.join(folder, f) for f in files]:
        shutil.chown(name, "nobody", "nogroup")

# ansible-doc reads the documentation blocks as Ansible does; it runs beside the first play,
# with a home of its own.
os.makedirs(os.path.join(work, "doc-home"))
doc = subprocess.Popen(["ansible-doc", "--json", "velmor.hardenix.hardening"],
                       env=dict(ROOT.env, HOME=os.path.join(work, "doc-home")), cwd=work,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
with open(os.path.join(collections, "ansible_collections/velmor/hardenix/galaxy.yml")) as galaxy:
    check(re.search(r"^version: (\S+)$", galaxy.read(), re.MULTILINE).group(1) == version,
          f"galaxy.yml: the collection's version is not hardenix's ({version})")

first = Play("first", "switch.yml", "-e", "hardening=on", by=ROOT)
first.expect(0, changed=1, failed=0)
check(state_word() == "open", f"after the first run the state is {state_word()}")
facts = first.result.get("ansible_facts", {}).get("hardenix", {})
check({"hardening", "state", "last_switch", "daemon"} <= set(facts), f"facts: {facts}")
check(facts.get("hardening") == "on", f"facts: {facts}")
for key, value in hardenixctl_status().items():
    check(facts.get(key) == value, f"fact {key}: {facts.get(key)!r}, hardenixctl: {value!r}")
check("VALUE_SPECIFIED_IN_NO_LOG_PARAMETER" in first.output,
      "-vvv does not show the module's arguments with the passwords hidden")

doc_out, doc_err = doc.communicate()
try:
    module_doc = json.loads(doc_out)["velmor.hardenix.hardening"]
    check(set(module_doc["doc"]["options"]) ==
          {"state", "passwords", "delete_admins", "timeout", "executable"},
          f"ansible-doc: options {sorted(module_doc['doc']['options'])}")
    check(module_doc.get("examples") and module_doc.get("return"),
          "ansible-doc: the examples or the return values are missing")
except (ValueError, KeyError) as e:
    check(False, f"ansible-doc cannot read the module's documentation ({e}): {doc_err}")

second = Play("second", "switch.yml", "-e", "hardening=on", by=ROOT)
second.expect(0, changed=0, failed=0)

checked = Play("check", "switch.yml", "-e", "hardening=off", "--check", "--diff", by=ROOT)
checked.expect(0, changed=1, failed=0)
check(state_word() == "open", f"check mode changed the state to {state_word()}")
check("-hardening: on" in checked.output and "+hardening: off" in checked.output,
      "check mode shows no diff from on to off")

sentence = refusal_sentence()
refused = Play("refused", "refused.yml", by=NOBODY)
refused.expect(2, failed=1)
check(refused.result.get("msg") == sentence,
      f"refusal: the task says {refused.result.get('msg')!r}, hardenixctl {sentence!r}")
check(state_word() == "open", f"the refused switch changed the state to {state_word()}")

misuse = Play("misuse", "misuse.yml", by=ROOT)
misuse.expect(0, failed=0, ignored=2, changed=0)
check(state_word() == "open", f"a misuse changed the state to {state_word()}")

off = Play("off", "switch.yml", "-e", "hardening=off", "-e", "delete_admins=true", "--diff",
           by=ROOT)
off.expect(0, changed=1, failed=0)
check(state_word() == "close", f"after switching off the state is {state_word()}")
check("-hardening: on" in off.output and "+hardening: off" in off.output,
      "switching off shows no diff from on to off")

# The script ran for the two switches only, with the passwords in their order; check mode, the
# refusal and the misuse never reached it.
runs = script_runs()
check(runs == [["enable", "false"] + PASSWORDS, ["disable", "true"] + PASSWORDS],
      f"the hardening script's runs: {shown(runs)}")

plays = (first, second, checked, refused, misuse, off)
for play in plays:
    check(not any(p in play.output for p in PASSWORDS), f"{play.name}: a password is in the output")
    # Without pipelining Ansible copies the module with its arguments into a file on the host.
    check("AnsiballZ_hardening.py" not in play.output,
          f"{play.name}: the module and its arguments went into a file")
for path in files_holding(PASSWORDS, [work, nobody_dir, sandbox], follow=True):
    check(False, f"a password is in {path}")
for path in files_holding(PASSWORDS, ["/tmp", "/var/tmp"], since=started):
    check(False, f"a password is in {path}")

if problems:
    print(f"{len(problems)} problem(s):\n  " + "\n  ".join(problems))
    sys.exit(1)
print("all checks hold")
