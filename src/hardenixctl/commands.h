// SPDX-License-Identifier: LGPL-2.1-or-later
// The subcommands of hardenixctl. Each takes the parsed options and its own arguments, prints
// its result on standard output and returns the exit status: 0 on success, kExitFailure with
// the error explained in a sentence on standard error (with --verbose also the error exactly as
// the bus delivered it). Wrong usage fails with kExitFailure too, as in systemd's tools.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hardenixctl/json.h"

namespace hardenix::ctl {

inline constexpr int kExitFailure = 1;

// How long a call may take when --timeout does not say: a switch waits for polkit (at most five
// minutes, the daemon's bound) and then for the hardening script, which may relabel whole file
// systems; two hours cover the longest run seen, and a daemon that is stuck still ends the wait.
inline constexpr std::chrono::seconds kDefaultTimeout = std::chrono::hours(2);

struct Options {
  bool askPassword = true;    // may start an agent and let the authority ask the user
  bool deleteAdmins = false;  // Enable's deleteadm flag
  bool verbose = false;       // show the bus's error as received, too
  bool quiet = false;         // no informational messages, no table legends
  json::Format json = json::Format::kOff;
  std::string directory;  // -D: the switch records from this journal directory
  std::string host;       // -H: the system bus of this host, through ssh
  std::string machine;    // -M: the system bus of this local container
  std::chrono::seconds timeout = kDefaultTimeout;  // per call; zero: no limit
};

using Args = std::vector<std::string>;

int Status(const Options& options, const Args& args);
int History(const Options& options, const Args& args);
int Enable(const Options& options, const Args& args);
int Disable(const Options& options, const Args& args);
int GetLabel(const Options& options, const Args& args);
int SetLabel(const Options& options, const Args& args);
int SEUser(const Options& options, const Args& args);
int Monitor(const Options& options, const Args& args);

// Prints `text` and the help's hint on standard error and gives kExitFailure.
int UsageError(const std::string& text);

}  // namespace hardenix::ctl
