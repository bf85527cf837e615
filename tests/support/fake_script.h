// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a fake hardening script. It is a real bash script, put where the daemon runs
// it, that records every run (its arguments byte for byte, its standard input, the state file
// it found) and then behaves as the test says: waits while held, sleeps, writes given bytes to
// standard output / standard error in a given order, leaves a background child that keeps
// standard output open, and exits with a status or by a signal.
//
// The script keeps its records and reads its behaviour in a folder under /tmp, which is the
// same path inside a Sandbox and outside, so the behaviour can change while a daemon runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hardenix::support {

class Sandbox;

struct ScriptBehaviour {
  struct Write {
    bool toStderr = false;
    std::string bytes;
  };
  std::vector<Write> writes;  // written in this order, byte for byte
  int sleepSeconds = 0;       // before writing
  int exitStatus = 0;
  int killSignal = 0;  // when not 0 the script kills itself with it (after writing)
  // Leaves "setsid sleep 1000" running in the background (after writing), in a session of its
  // own and holding the script's standard output and standard error; the test kills it.
  bool backgroundChild = false;

  // The common case: print output on standard output and exit with status.
  static ScriptBehaviour Printing(std::string output, int status = 0);
};

struct ScriptRun {
  std::vector<std::string> args;            // $1..$N exactly as received
  std::string stdinTarget;                  // where fd 0 pointed, e.g. "/dev/null"
  std::optional<std::string> stateAtStart;  // /etc/hardenix/state/Enable then; nullopt: missing
  bool finished = false;                    // got past its writes (before exiting)
  pid_t pid = 0;                            // the script's process
  std::optional<pid_t> backgroundPid;       // the background child it left, if any
};

class FakeScript {
 public:
  static constexpr const char* kPath = "/etc/hardenix/script/hardenix.sh";

  explicit FakeScript(const ScriptBehaviour& behaviour = ScriptBehaviour::Printing("0\n"));

  // The script's bash source.
  std::string Text() const;
  // Writes the script (mode 0755) to a host path, or to kPath inside the sandbox.
  void InstallAt(const std::string& hostPath) const;
  void InstallIn(Sandbox& box) const;

  // Changes the behaviour for runs that get past the hold from now on.
  void Set(const ScriptBehaviour& behaviour);
  // While held, runs record themselves and then wait until Release.
  void Hold();
  void Release();

  // Every run so far, in the order they started.
  std::vector<ScriptRun> Runs() const;
  // Wait until at least count runs started / finished; false when the timeout passed first.
  bool WaitForRuns(size_t count, std::chrono::milliseconds timeout) const;
  bool WaitForFinished(size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<TempDir> dir_;
  int versions_ = 0;
};

}  // namespace hardenix::support
