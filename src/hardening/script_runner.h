// SPDX-License-Identifier: LGPL-2.1-or-later
// Running the hardening script and turning its result codes into errors.
//
// RunConfigureScript describes the run (script_run.h) and has a ScriptStarter run it: the
// daemon's own child without systemd, a transient unit with it. The command is "/bin/bash"
// with a fixed prologue, the script path as $0 and the action word ("enable" or "disable")
// and the deleteadm flag word ("true" or "false") as $1 and $2; the three administrator
// passwords travel NUL-terminated on standard input. The prologue reads them, makes them
// $3..$5, turns standard input to /dev/null and sources the script, so the script sees exactly
// what "bash <script> <five arguments>" would give it, while no command line, unit property
// and environment ever holds a password (/proc/PID/cmdline is world-readable). The daemon
// wipes its copy once it is written. The command gets the daemon's environment, umask and
// working directory.
//
// A run ends when the script itself exits: what it wrote is then already in the pipe and is
// taken; descendants that inherited the pipe (a service started in the background) are neither
// waited for nor killed.
//
// The output is kept whole up to kOutputCap bytes. Beyond that only its head is kept, followed
// by a note that says how long it was, so that no error text outgrows what the bus can carry
// and a huge output is never held in memory. Error texts that carry the output pass it through
// BusSafeText, so that they can be sent to a bus caller as they are; the returned output and
// the log keep the bytes unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "hardening/log.h"
#include "hardening/paths.h"
#include "hardening/script_run.h"
#include "hardenix/bus/error.h"

namespace hardenix::hardening {

struct ScriptResult {
  bus::Result<void> outcome;
  // Standard output and standard error as captured, also on failure; cut when longer than
  // kOutputCap (then the head and a note saying so).
  std::string output;
  size_t outputBytes = 0;  // how many bytes the script wrote in all
  // False when the run may still be going (its starter lost sight of it): the in-progress
  // state must then stay.
  bool endKnown = true;

  bool OutputCut() const { return outputBytes > kOutputCap; }
  // The output for a second log record of the same run: the output itself, or, when it was
  // cut, a short reference to the record of the run that holds its head (logged only once).
  std::string OutputForLaterRecord() const;
};

// Runs the hardening script of `paths` through its shell for one switch request, started by
// `starter`, its records going to `log`. With writeState the in-progress state ("opening" or
// "closing") is written to its state file first; when that write fails, the script is not run and
// the write's error is returned with an empty output.
ScriptResult RunConfigureScript(hxlog::Log& log, ScriptStarter& starter, const Paths& paths,
                                bool enable, bool deleteadm, const std::string& sysadmpasswd,
                                const std::string& secuadmpasswd, const std::string& audadmpasswd,
                                bool writeState);
// The same, started as the daemon's own child.
ScriptResult RunConfigureScript(hxlog::Log& log, const Paths& paths, bool enable, bool deleteadm,
                                const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                                const std::string& audadmpasswd, bool writeState);

// Maps the output of a run that exited with status 0 to success or the matching failure.
bus::Result<void> ScriptOutputResult(hxlog::Log& log, const std::string& output);

}  // namespace hardenix::hardening
