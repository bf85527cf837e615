// SPDX-License-Identifier: LGPL-2.1-or-later
// The pipes of a script run and the loop that serves them, shared by both ways of starting a
// run (script_run.h): the input pipe is fed, the output pipe read, until the run's starter
// says the command itself has ended; what the output pipe holds by then is taken, and nothing
// more is waited for (a background child may keep the pipe open as long as it likes).
#pragma once

#include <functional>

#include "hardening/script_run.h"
#include "os/owned_fd.h"

namespace hardenix::hardening {

// A pipe, both ends close-on-exec.
struct Pipe {
  os::OwnedFd read, write;
};
// False (errno set) when the pipe could not be made.
bool MakePipe(Pipe& pipe);

// The input pipe's write end, the output pipe's read end, and a descriptor that becomes
// readable when the command may have ended; how often to ask besides (-1: never).
struct RunPipes {
  os::OwnedFd& input;
  os::OwnedFd& output;
  int wake;
  int recheckMs = -1;
};

// Feeds `input`, wiping it once written, and reads the output into `out` until `ended()`,
// which is asked each time `wake` is readable or the recheck time passed, says the command
// has exited; then takes what the output pipe holds. A
// reader of the input that went away, and SIGPIPE meanwhile, harm nothing. Without a wake
// descriptor (-1) it reads the output to its end instead. The input pipe is closed on return.
void CollectRun(RunPipes pipes, SecretBytes& input, const std::function<bool()>& ended,
                OutputCapture& out);

}  // namespace hardenix::hardening
