// SPDX-License-Identifier: LGPL-2.1-or-later
// One run of the hardening script, as the daemon describes it and as it ends, whichever way it
// is started.
//
// A ScriptRun says what to run: the command line (the shell, its fixed prologue, the script
// and the two words), the bytes the command reads on standard input (the passwords), and the
// surroundings it gets from the daemon: environment, umask and working folder. A ScriptStarter
// starts it and reports how it ended: the daemon starts it as its own child where systemd is
// not the init system (LocalStarter), and asks systemd to run it as a transient unit where it
// is (unit_starter.h). Both feed standard input from a pipe, read standard output and standard
// error together from one pipe until the command itself has exited (a background child that
// keeps the pipe open does not hold the run), and describe the end in the same words, so
// callers get the same answers on both ways.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hardenix::hardening {

// Output up to this size is kept whole; a longer one is cut to this head.
inline constexpr size_t kOutputCap = size_t{1} << 20;

// Bytes that must not outlive their use (the passwords): wiped when dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  ~SecretBytes() { Wipe(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // Copies and wipes the source: a moved-from short string would keep its bytes.
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&&) = delete;

  // Makes room for `size` bytes at once, so that appending leaves no copy behind.
  void Reserve(size_t size) { bytes_.reserve(size); }
  void Append(std::string_view bytes) { bytes_.append(bytes); }
  const std::string& bytes() const { return bytes_; }
  void Wipe();

 private:
  std::string bytes_;
};

struct ScriptRun {
  std::vector<std::string> argv;         // argv[0] is the program's path
  SecretBytes input;                     // standard input, then end of file
  std::vector<std::string> environment;  // "NAME=value" entries
  mode_t umask = 022;
  std::string workingDirectory;
};

// The output as kept: whole up to kOutputCap bytes, else its head; plus the byte count and
// the output's first non-newline bytes, enough to look its result code up.
class OutputCapture {
 public:
  void Append(std::string_view chunk);
  size_t Total() const { return total_; }
  // The output with every newline removed (cut after a few bytes: longer than every code).
  const std::string& Code() const { return code_; }
  // The output as kept so far: whole, or its first kOutputCap bytes.
  std::string_view Head() const { return head_; }
  // The output itself, or its head and a note on how long it was.
  std::string TakeText();

 private:
  std::string head_;
  std::string code_;
  size_t total_ = 0;
};

// How a run ended.
struct RunEnd {
  // Empty for exit status 0; otherwise "exit status N", "signal: <description>", or why the
  // command could not be started or followed ("start /bin/bash: ...").
  std::string failure;
  OutputCapture output;
  // False when the run may still be going: its starter lost sight of it (systemd could no
  // longer be asked), so nothing is known about its end.
  bool endKnown = true;
};

// The failure text of a command that exited with `status` (empty for 0) or was ended by
// signal `signo`.
std::string ExitedFailure(int status);
std::string KilledFailure(int signo);

class ScriptStarter {
 public:
  virtual ~ScriptStarter() = default;
  // Starts `run`, feeds its input (wiped once written), collects its output and waits until
  // it has ended.
  virtual RunEnd Run(ScriptRun run) = 0;
  // True when a run that an earlier daemon started is still going: this daemon must then not
  // start another one. Only runs that outlive their daemon (transient units) can be found.
  virtual bool EarlierRunGoing() { return false; }
};

// Starts each run as a child process of the daemon (posix_spawn): the child inherits the
// daemon's umask, which the daemon never changes, and gets the run's environment and folder,
// default signal handling with nothing blocked, and none of the daemon's other descriptors.
std::shared_ptr<ScriptStarter> LocalStarter();

}  // namespace hardenix::hardening
