// SPDX-License-Identifier: LGPL-2.1-or-later
// The subcommands of hardenixctl. Each takes the parsed options and its own arguments, prints
// its result on standard output and returns the exit status: 0 on success, kExitFailure with
// the error explained in a sentence on standard error (with --verbose also the error exactly as
// the bus delivered it), kExitUsage for bad arguments.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ctl {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// How long a call may take when --timeout does not say: a switch waits for polkit (at most five
// minutes, the daemon's bound) and then for the hardening script, which may relabel whole file
// systems; two hours cover the longest run seen, and a daemon that is stuck still ends the wait.
inline constexpr std::chrono::seconds kDefaultTimeout = std::chrono::hours(2);

struct Options {
  bool askPassword = true;    // may start an agent and let the authority ask the user
  bool deleteAdmins = false;  // Enable's deleteadm flag
  bool verbose = false;       // show the bus's error as received, too
  bool json = false;          // status: print one JSON object
  std::string host;           // -H: the system bus of this host, through ssh
  std::string machine;        // -M: the system bus of this local container
  std::chrono::seconds timeout = kDefaultTimeout;  // per call; zero: no limit
};

using Args = std::vector<std::string>;

int Status(const Options& options, const Args& args);
int Enable(const Options& options, const Args& args);
int Disable(const Options& options, const Args& args);
int GetLabel(const Options& options, const Args& args);
int SetLabel(const Options& options, const Args& args);
int SEUser(const Options& options, const Args& args);
int Monitor(const Options& options, const Args& args);

}  // namespace ctl
