// SPDX-License-Identifier: LGPL-2.1-or-later
// A polkit authentication agent on this program's terminal, for the length of one call.
//
// As systemd's tools do, the client starts pkttyagent for its own process when a call may need
// the user to authenticate and standard input is a terminal; pkttyagent closes the notify
// descriptor once it is registered with the authority, and the client then makes its call.
// Without pkttyagent, or when it fails to start, the call is made all the same (the authority
// then answers without asking anyone).
#pragma once

#include <sys/types.h>

#include <string>

namespace hardenix::ctl {

inline constexpr char kPkttyagentPath[] = "/usr/bin/pkttyagent";

class PolkitAgent {
 public:
  // Starts `program` (pkttyagent) for this process and waits until it is registered or gone.
  explicit PolkitAgent(const std::string& program = kPkttyagentPath);
  // Ends the agent and reaps it.
  ~PolkitAgent();
  PolkitAgent(const PolkitAgent&) = delete;
  PolkitAgent& operator=(const PolkitAgent&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace hardenix::ctl
