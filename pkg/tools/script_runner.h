// Running the hardening script and turning its result codes into errors.
//
// RunConfigureScript starts "/bin/bash" with the script path, the action word ("enable" or
// "disable"), the deleteadm flag word ("true" or "false") and the three administrator passwords,
// each as one argument passed byte for byte (no shell parses them). The child gets /dev/null as
// standard input, one pipe for standard output and standard error together, the daemon's
// environment and working directory, default signal handling and none of the daemon's other
// descriptors. The passwords go nowhere but into the child's arguments: they are neither logged
// nor put into an error text.
//
// Error texts that carry the script's output pass it through BusSafeText, so that they can be
// sent to a bus caller as they are; the returned output and the log keep the bytes unchanged.
#pragma once

#include <string>

#include "lib/bus/error.h"

namespace tools {

struct ScriptResult {
  bus::MaybeErr error;
  std::string output;  // standard output and standard error as captured, also on failure
};

// Runs the hardening script for one switch request. With writeState the in-progress state
// ("opening" or "closing") is written first; a failure of that write is ignored.
ScriptResult RunConfigureScript(bool enable, bool deleteadm, const std::string& sysadmpasswd,
                                const std::string& secuadmpasswd, const std::string& audadmpasswd,
                                bool writeState);

// Maps the output of a run that exited with status 0 to success or the matching failure.
bus::MaybeErr errorHandler(const std::string& output);

}  // namespace tools
