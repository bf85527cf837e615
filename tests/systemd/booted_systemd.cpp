// SPDX-License-Identifier: LGPL-2.1-or-later
// Boots systemd through boot-systemd.sh under unshare, and tears it down.
#include "tests/systemd/booted_systemd.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hardenix::systemd_test {
namespace {

using namespace std::chrono_literals;

// Installs the build into a staging folder, boots it through a script under unshare, and drives
// the result from outside. Start records PID 1's number, on which everything later depends:
// commands enter its namespaces through nsenter, and files are reached through its root in /proc.
// Teardown kills PID 1, reaps unshare and only then removes the cgroups listed in the state
// folder.
constexpr char kSystemd[] = "/lib/systemd/systemd";
// Given without a file, each option takes the namespace of the --target process, which Inside
// adds.
const std::vector<std::string> kEnter = {
    "/usr/bin/nsenter", "--mount", "--uts", "--ipc", "--net", "--pid"};
const std::vector<std::string> kCleanEnv = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

bool Executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// Command output ends in a newline, which would defeat a comparison with a plain word.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The first child of process `pid` (the namespace's PID 1 for unshare), or -1 for none yet.
pid_t FirstChild(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  // A missing or empty children file fails before any number is parsed, so this -1 survives as the
  // answer.
  pid_t child = -1;
  std::ifstream(path) >> child;
  return child;
}

// Removes the cgroup folder `dir` and those below it, deepest first. The kernel lets a cgroup
// go only once its last process has been released, shortly after a kill.
bool RemoveCgroupTree(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> dirs = {dir};
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  // A child's path is longer than its parent's, so descending length puts "/a/b/c" (6) before
  // "/a/b" (4), and rmdir meets parents last.
  std::sort(dirs.begin(), dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  bool removed = true;
  // &= doesn't short-circuit, so each pass tries every folder even after a failure. ENOENT counts
  // as removed, which lets a retry succeed on folders that are already gone.
  for (const std::string& d : dirs) removed &= rmdir(d.c_str()) == 0 || errno == ENOENT;
  return removed;
}

}  // namespace

std::string BootedSystemd::UnsupportedReason() {
  if (geteuid() != 0) return "not running as root";
  if (!Executable(kSystemd)) return std::string(kSystemd) + " is not installed";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/busctl"}) {
    if (!Executable(tool)) return std::string(tool) + " is not installed";
  }
  struct stat st {};
  if (stat("/sys/fs/cgroup/systemd", &st) != 0 &&
      stat("/sys/fs/cgroup/cgroup.controllers", &st) != 0)
    return "no cgroup hierarchy for systemd under /sys/fs/cgroup";
  return "";
}

BootedSystemd::BootedSystemd()
    : state_("hardenix-systemd-"), installed_("hardenix-systemd-installed-") {}

std::unique_ptr<BootedSystemd> BootedSystemd::Boot() {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<BootedSystemd> system(new BootedSystemd());
  system->Start();
  return system;
}

void BootedSystemd::Start() {
  // DESTDIR is put in front of the prefix: files land under installed_/usr while the install still
  // treats /usr as their home.
  const auto install =
      support::RunCommand({"cmake", "--install", HARDENIX_BUILT_BINARY_DIR, "--prefix", "/usr"},
                          {"DESTDIR=" + installed_.Path()});
  if (install.status != 0) support::Die("cmake --install: " + install.errors);
  support::WriteFile(state_ / "systemd.log", "");
  if (mkdir((state_ / "changes").c_str(), 0755) != 0) support::Die("mkdir " + (state_ / "changes"));

  support::Process::Options options;
  // A new PID namespace holds only children made after the unshare, so --fork is what gives it a
  // PID 1; unshare itself stays outside.
  options.argv = {"/usr/bin/unshare",
                  "--pid",
                  "--fork",
                  "--kill-child",
                  "--mount",
                  "--uts",
                  "--ipc",
                  "--net",
                  "--propagation=private",
                  "/bin/bash",
                  HARDENIX_BOOT_SCRIPT,
                  state_.Path(),
                  installed_.Path()};
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  unshare_ = support::Process::StartOrDie(std::move(options));
  // The child appears only once unshare has forked, hence the poll. Its number is the one this
  // process sees, not 1.
  if (!support::PollUntil(10s, [&] { return (pid1_ = FirstChild(unshare_->Pid())) > 0; }))
    support::Die("unshare started no PID 1: " + unshare_->Stderr());
  // A pidfd stays tied to this very process, so the kill at teardown can't hit another one that
  // has reused the number.
  pid1Fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid1_, 0));
  if (pid1Fd_ < 0) support::Die("pidfd_open of the namespace's PID 1 failed");
  if (!WaitUntilRunning(60s)) {
    support::Die("the booted systemd did not reach running: " + unshare_->Stderr() + Log());
  }
}

bool BootedSystemd::WaitUntilRunning(std::chrono::milliseconds timeout) const {
  // The poll also ends with true when unshare dies, and the last Running() turns that into false:
  // a boot that fails after 3 s is reported then, not after 60. Any state other than "running",
  // such as "degraded", keeps it waiting.
  return support::PollUntil(
             timeout,
             [this] {
               if (!unshare_->Running()) return true;  // the boot failed: the caller says so
               return Trimmed(Run({"systemctl", "is-system-running"}).output) == "running";
             }) &&
         unshare_->Running();
}

BootedSystemd::~BootedSystemd() {
  // Killing a namespace's PID 1 makes the kernel kill all other processes in it.
  if (pid1Fd_ >= 0) {
    (void)syscall(SYS_pidfd_send_signal, pid1Fd_, SIGKILL, nullptr, 0);
    close(pid1Fd_);
  }
  unshare_.reset();  // kills unshare if it still runs, and reaps it
  // Comes last because a cgroup with live processes can't be removed. The list is still readable,
  // as state_ is destroyed only after this body.
  RemoveCgroups();
}

void BootedSystemd::RemoveCgroups() const {
  std::istringstream dirs(support::ReadFile(state_ / "cgroups"));
  for (std::string dir; std::getline(dirs, dir);) {
    // Each listed folder gets its own 10 s, and a failure is recorded without stopping, so the
    // remaining ones are still tried.
    if (!support::PollUntil(10s, [&] { return RemoveCgroupTree(dir); }))
      ADD_FAILURE() << "cannot remove the booted system's cgroup " << dir;
  }
}

std::vector<std::string> BootedSystemd::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = kEnter;
  command.push_back("--target=" + std::to_string(pid1_));
  // Ends nsenter's own options. For PID 1 at 4242, {"systemctl", "status"} becomes nsenter ...
  // --target=4242 -- env -i PATH=... systemctl status.
  command.push_back("--");
  command.insert(command.end(), kCleanEnv.begin(), kCleanEnv.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

support::CommandResult BootedSystemd::Run(const std::vector<std::string>& argv) const {
  return support::RunCommand(Inside(argv));
}

std::unique_ptr<support::Process> BootedSystemd::Start(const std::vector<std::string>& argv) const {
  support::Process::Options options;
  options.argv = Inside(argv);
  return support::Process::StartOrDie(std::move(options));
}

support::CommandResult BootedSystemd::Shell(const std::string& script) const {
  return Run({"/bin/sh", "-c", script});
}

std::string BootedSystemd::HostPath(const std::string& path) const {
  // No separator is added, so path must start with "/": "/etc/x" gives "/proc/4242/root/etc/x".
  return "/proc/" + std::to_string(pid1_) + "/root" + path;
}

std::string BootedSystemd::ReadFile(const std::string& path) const {
  return support::ReadFile(HostPath(path));
}

std::string BootedSystemd::Log() const {
  return support::ReadFile(state_ / "systemd.log");
}

pid_t BootedSystemd::MainPid(const std::string& unit) const {
  // atoi stops at the newline, and turns empty output into 0, the same answer as for a unit
  // without a main process.
  return std::atoi(
      Run({"systemctl", "show", "--property=MainPID", "--value", unit}).output.c_str());
}

}  // namespace hardenix::systemd_test
