// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: run a program (the daemon, polkitd, a shell) in a private mount namespace
// whose /etc is an overlay over the real /etc and whose /var/log is a test-owned folder, so
// the daemon's fixed paths are used for real while the host stays untouched. The host's
// journal, when it has one, is out of sight there (an empty /run/systemd/journal): what
// programs in the sandbox send to the journal is dropped, unless the test gives them a
// journald of its own (journald.h).
//
//   SKIP_WITHOUT_NAMESPACES();
//   support::Sandbox box;
//   box.PutFile("/etc/hardenix/state/Enable", "close");
//   auto daemon = box.Run({kDaemonPath}, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address()});
//   ASSERT_TRUE(daemon->WaitForLine("dbus success", 10s)) << daemon->Stderr();
//   ... box.ReadFile("/var/log/velmor/hardenix/hardenix-daemon.log") ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {

class Sandbox {
 public:
  // Makes the sandbox's folders: the /etc overlay's upper and work folders and the folder
  // mounted on /var/log, all in one fresh temp folder (unique per sandbox, so tests may run
  // in parallel).
  Sandbox();

  // Empty when this process may make mount namespaces with an /etc overlay (root with
  // CAP_SYS_ADMIN and overlayfs available); otherwise why not. Probed once per process.
  static const std::string& UnsupportedReason();

  // Places a file at an absolute path under /etc/ or /var/log/ as the sandboxed program will
  // see it. Only between runs: a running program's view changes through WriteInside.
  void PutFile(const std::string& path, const std::string& content, unsigned mode = 0644);
  // Hides a file of the real /etc from the sandbox (an overlay whiteout). Only between runs.
  void HideFile(const std::string& path);
  // The file at a sandbox path (/etc/... or /var/log/...) as the sandboxed program sees it,
  // read from the host side: works while a run is going on and after it ended.
  bool Exists(const std::string& path) const;
  std::string ReadFile(const std::string& path) const;
  // Host path of the folder the sandbox sees as /var/log.
  std::string LogDir() const { return *dir_ / "log"; }
  // Host path of the overlay's upper folder: every file the sandbox added or changed in /etc
  // (deleted ones appear as character devices 0/0). Read-only while a run is going on.
  std::string EtcChanges() const { return *dir_ / "upper"; }

  // Bind-mounts hostPath onto sandboxPath in every later run (e.g. an actions folder).
  void AddBind(const std::string& hostPath, const std::string& sandboxPath);

  // Starts argv[0] (a path) in a new private mount namespace with the given environment
  // entries ("NAME=value") added to PATH=/usr/sbin:/usr/bin:/sbin:/bin, followed by this
  // process's TSAN_OPTIONS when it has them; aborts on failure.
  std::unique_ptr<Process> Run(std::vector<std::string> argv, std::vector<std::string> env = {});
  // Same, but the program joins the mount namespace of a running program of this sandbox
  // (e.g. a second daemon that must see the first one's files).
  std::unique_ptr<Process> RunBeside(const Process& running, std::vector<std::string> argv,
                                     std::vector<std::string> env = {});
  // As Run, but returns nullptr and the reason instead of aborting.
  std::unique_ptr<Process> TryRun(std::vector<std::string> argv, std::vector<std::string> env,
                                  std::string* error);

 private:
  struct Bind {
    std::string host, inside;
  };
  // The host path that holds what the sandbox sees at path, or "" when it is hidden.
  std::string HostPath(const std::string& path) const;
  std::string UpperPath(const std::string& path) const;
  std::unique_ptr<Process> Launch(std::vector<std::string> argv, std::vector<std::string> env,
                                  int joinFd, std::string* error);

  std::unique_ptr<TempDir> dir_;
  std::vector<Bind> binds_;
};

// Writes a file inside the mount namespace of a running program (through /proc/<pid>/root).
void WriteInside(const Process& running, const std::string& path, const std::string& content,
                 unsigned mode = 0644);

}  // namespace hardenix::support

// Skips the current test, with the reason, when mount namespaces cannot be used here.
#define SKIP_WITHOUT_NAMESPACES()                                                      \
  do {                                                                                 \
    if (const std::string& why = support::Sandbox::UnsupportedReason(); !why.empty())  \
      GTEST_SKIP() << "needs a private mount namespace with an /etc overlay: " << why; \
  } while (0)
