#!/usr/bin/python
# -*- coding: utf-8 -*-
# SPDX-License-Identifier: LGPL-2.1-or-later
# Ansible module: the security hardening of a host running hardenix, switched through
# hardenixctl so that the daemon, polkit and the hardening script decide exactly as they do for
# an administrator at the host's terminal.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: hardening
short_description: Switch the security hardening of a hardenix host on or off
version_added: "0.1.0"
description:
  - Reads the hardening state of the host with C(hardenixctl status --json) and switches it with
    C(hardenixctl enable) or C(hardenixctl disable) only when it differs from I(state).
  - The three administrator passwords go to C(hardenixctl) on its standard input, one per line;
    they are never put on a command line and never shown in the output.
  - Reports the state read from the host as the fact C(ansible_facts.hardenix), with or without
    I(state).
  - A switch that the daemon refuses or that fails makes the task fail with the sentence that
    C(hardenixctl) gives for it.
author:
  - hardenix developers
requirements:
  - C(hardenixctl) on the managed host (the hardenix package)
options:
  state:
    description:
      - C(on) switches the hardening on, C(off) switches it off.
      - Left out, the module only reads the state and sets the facts.
    type: str
    choices: ["on", "off"]
  passwords:
    description:
      - The system, security and audit administrator passwords, in this order.
      - Needed only when a switch is made (or in check mode would be); keep them in an Ansible
        Vault.
    type: list
    elements: str
  delete_admins:
    description:
      - Sets the hardening script's deleteadm flag for the switch (C(hardenixctl --delete-admins)).
    type: bool
    default: false
  timeout:
    description:
      - Seconds after which C(hardenixctl) gives up a call to the daemon (reading the state or
        switching); C(0) waits for ever.
      - Left out, C(hardenixctl)'s own default applies.
    type: int
  executable:
    description:
      - Path of C(hardenixctl). Left out, it is looked for in C(PATH) and the usual system folders.
    type: path
attributes:
  check_mode:
    support: full
    description: Reads the state and reports whether a switch would happen; switches nothing.
  diff_mode:
    support: full
    description: Shows the hardening and the state word before and after.
notes:
  - Enable pipelining (C(pipelining = True) in ansible.cfg) so that the module's arguments, the
    passwords among them, reach the host on a pipe instead of in a temporary file. Ansible does
    not pipeline with C(become_method=su) nor for C(async) tasks; use sudo, or connect as root.
  - The task's user must be allowed by polkit to switch the hardening (root is, by the default
    action); for another user the daemon refuses and the task fails.
"""

EXAMPLES = r"""
- name: Switch the hardening on
  velmor.hardenix.hardening:
    state: "on"
    passwords:
      - "{{ vault_sysadmin_password }}"
      - "{{ vault_secadmin_password }}"
      - "{{ vault_audadmin_password }}"

- name: Switch it off and delete the administrators on the way
  velmor.hardenix.hardening:
    state: "off"
    delete_admins: true
    passwords: "{{ vault_hardenix_passwords }}"

- name: Only read the state
  velmor.hardenix.hardening:

- name: Show the state and the last switch
  ansible.builtin.debug:
    var: ansible_facts.hardenix
"""

RETURN = r"""
hardening:
  description: The hardening after the task (in check mode, as read before it).
  returned: success
  type: str
  sample: "on"
state:
  description:
    - The daemon's state word after the task (open, close, opening or closing); null when
      C(hardenixctl) reports only the hardening.
  returned: success
  type: str
  sample: open
msg:
  description: What was done, or on failure the sentence of C(hardenixctl).
  returned: always
  type: str
  sample: Hardening switched on.
stderr:
  description: What C(hardenixctl) wrote on its standard error when it failed.
  returned: failure
  type: str
  sample: "Failed to enable the hardening: ..."
rc:
  description: The exit status of the C(hardenixctl) call that failed.
  returned: failure
  type: int
  sample: 1
ansible_facts:
  description: Facts about the hardening of the host.
  returned: success
  type: dict
  contains:
    hardenix:
      description:
        - C(hardening) (on, off, switching on, switching off), C(state) (the daemon's state
          word), C(last_switch) (the last switch the host recorded, or null) and C(daemon)
          (running, activatable or not installed; null when C(hardenixctl) does not report it).
      type: dict
      sample:
        hardening: "on"
        state: open
        last_switch:
          time_usec: 1797570000000000
          time: "2026-12-18 05:00:00 UTC"
          uid: 0
          user: root
          pid: 4242
          command: hardenixctl
          direction: "on"
          outcome: switched
        daemon: running
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule

# The hardening for each of the daemon's state words, for a hardenixctl that reports only these.
HARDENING_OF_STATE = {
    "open": "on",
    "close": "off",
    "opening": "switching on",
    "closing": "switching off",
}
STATE_OF_HARDENING = {"on": "open", "off": "close"}
PASSWORD_COUNT = 3


def run_hardenixctl(module, executable, args, data=None):
    """Runs hardenixctl with args (and data on its standard input), never through a shell."""
    if module.params["timeout"] is not None:
        args = ["--timeout=%d" % module.params["timeout"]] + args
    return module.run_command([executable] + args, data=data, binary_data=True,
                              environ_update={"LC_ALL": "C"}, expand_user_and_vars=False)


def fail_with_sentence(module, what, rc, out, err, **extra):
    """Fails the task with hardenixctl's own sentence, or says why there is none."""
    sentence = err.strip() or "%s (exit status %d, no message)" % (what, rc)
    module.fail_json(msg=sentence, rc=rc, stdout=out, stderr=err, **extra)


def read_status(module, executable):
    """The host's hardening as the facts report it: hardening, state, last_switch, daemon."""
    rc, out, err = run_hardenixctl(module, executable, ["--json", "status"])
    if rc != 0:
        fail_with_sentence(module, "hardenixctl status failed", rc, out, err)
    try:
        status = json.loads(out)
    except ValueError:
        status = None
    if not isinstance(status, dict):
        status = {}
    hardening = status.get("hardening") or HARDENING_OF_STATE.get(status.get("state"))
    if not hardening:
        module.fail_json(msg="hardenixctl status --json printed no hardening state: %r"
                             % out.strip(), stdout=out, stderr=err)
    return {
        "hardening": hardening,
        "state": status.get("state"),
        "last_switch": status.get("last_switch"),
        "daemon": status.get("daemon"),
    }


def find_hardenixctl(module):
    executable = module.params["executable"]
    if executable:
        if not (os.path.isfile(executable) and os.access(executable, os.X_OK)):
            module.fail_json(msg="hardenixctl was not found at %s: is the hardenix package "
                                 "installed on this host?" % executable)
        return executable
    found = module.get_bin_path("hardenixctl")
    if not found:
        module.fail_json(msg="hardenixctl was not found on this host (in PATH or the sbin "
                             "folders): install the hardenix package")
    return found


def checked_passwords(module):
    """The passwords as hardenixctl reads them, one per line, or a failure saying what is wrong."""
    passwords = module.params["passwords"]
    if passwords is None:
        return None
    if len(passwords) != PASSWORD_COUNT:
        module.fail_json(msg="passwords needs the system, security and audit administrator "
                             "passwords (3), got %d" % len(passwords))
    if any("\n" in p for p in passwords):
        module.fail_json(msg="a password contains a line break: hardenixctl reads them one "
                             "per line")
    return ("\n".join(passwords) + "\n").encode("utf-8")


def switch_args(module, target):
    args = ["--no-ask-password"]
    if module.params["delete_admins"]:
        args.append("--delete-admins")
    return args + ["enable" if target == "on" else "disable"]


def describe(status):
    return "hardening: %s\nstate: %s\n" % (status["hardening"], status["state"])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            state=dict(type="str", choices=["on", "off"]),
            passwords=dict(type="list", elements="str", no_log=True),
            delete_admins=dict(type="bool", default=False),
            timeout=dict(type="int"),
            executable=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    if module.params["timeout"] is not None and module.params["timeout"] < 0:
        module.fail_json(msg="timeout must be 0 or more seconds")
    executable = find_hardenixctl(module)
    passwords = checked_passwords(module)
    target = module.params["state"]

    before = read_status(module, executable)
    result = dict(changed=False, hardening=before["hardening"], state=before["state"],
                  ansible_facts=dict(hardenix=before))
    if target is None:
        module.exit_json(msg="Hardening is %s." % before["hardening"], **result)
    if before["hardening"] == target:
        module.exit_json(msg="Hardening is already %s." % target, **result)

    if passwords is None:
        module.fail_json(msg="switching the hardening %s needs the passwords of the system, "
                             "security and audit administrators" % target, **result)
    predicted = dict(before, hardening=target, state=STATE_OF_HARDENING[target])
    result["diff"] = dict(before=describe(before), after=describe(predicted))
    if module.check_mode:
        result["changed"] = True
        module.exit_json(msg="Hardening would be switched %s." % target, **result)

    rc, out, err = run_hardenixctl(module, executable, switch_args(module, target), passwords)
    if rc != 0:
        fail_with_sentence(module, "hardenixctl failed", rc, out, err,
                           hardening=before["hardening"], state=before["state"])
    after = read_status(module, executable)
    result.update(changed=after["hardening"] != before["hardening"],
                  hardening=after["hardening"], state=after["state"],
                  ansible_facts=dict(hardenix=after))
    result["diff"]["after"] = describe(after)
    module.exit_json(msg=out.strip() or "Hardening switched %s." % target, **result)


if __name__ == "__main__":
    main()
