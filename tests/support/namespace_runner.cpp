// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs programs in a private mount namespace: /etc is an overlay (real /etc below, a test
// folder above), /var/log a test folder, the host's journal out of sight, plus any extra bind
// mounts the test asks for.
#include "tests/support/namespace_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace hardenix::support {
namespace {

constexpr const char* kBasePath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// Serves both as the sign that the host has a journal and as the place where the empty folder is
// mounted.
constexpr const char* kJournalSockets = "/run/systemd/journal";

// The part of path below prefix ("" for the prefix itself), or nullopt when outside it.
std::optional<std::string> Below(const std::string& path, const std::string& prefix) {
  if (path == prefix) return "";
  // The added slash keeps neighbours out: "/etcetera/x" is not below "/etc", while "/etc/a/b"
  // gives "a/b".
  if (path.rfind(prefix + "/", 0) == 0) return path.substr(prefix.size() + 1);
  return std::nullopt;
}

// Below compares plain text, so a path such as "/etc/../var/log/x" would pass for a file under
// /etc; such paths end the test here.
void CheckSandboxPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
      path.find("/./") != std::string::npos) {
    Die("sandbox paths must be absolute and normalised: " + path);
  }
}

// Overlayfs marks a deleted name in the upper folder with a character device numbered 0/0. lstat
// looks at the entry itself, so a symlink to a device is not taken for one.
bool IsWhiteout(const std::string& hostPath) {
  struct stat st {};
  return lstat(hostPath.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0;
}

// The mounts of one run, prepared before fork so that the child only makes system calls.
struct MountPlan {
  std::string overlayOptions;
  std::string logDir;
  bool hideJournal = false;  // the host has a journal: an empty read-only folder covers it
  std::vector<std::pair<std::string, std::string>> binds;
  // -1 builds a new namespace from the fields above; a descriptor of an existing one joins that
  // and leaves them unused.
  int joinFd = -1;

  // Gives nullptr on success, else the name of the step that failed. The names are literals, so
  // the child allocates nothing to report one.
  const char* Apply() const {
    // The joined namespace has its mounts already, so binds added after it was made do not show up
    // in it.
    if (joinFd >= 0) return setns(joinFd, CLONE_NEWNS) == 0 ? nullptr : "setns";
    if (unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
    // A new namespace starts with the propagation of the old one. Where / is shared, the mounts
    // below would reach the host without this step, so it must come first.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private";
    if (mount("overlay", "/etc", "overlay", 0, overlayOptions.c_str()) != 0) {
      return "mount overlay on /etc";
    }
    if (mount(logDir.c_str(), "/var/log", nullptr, MS_BIND, nullptr) != 0) {
      return "bind mount on /var/log";
    }
    // This comes before the extra binds, so that a test can still mount a folder over
    // /run/systemd, as Journald::BindInto does, and see its own sockets there.
    if (hideJournal && mount("tmpfs", kJournalSockets, "tmpfs",
                             MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
      return "hide the journal";
    }
    // Applied in the order of AddBind, so a later bind can lie inside or over an earlier one. The
    // target must exist by then, since mount does not create it.
    for (const auto& [host, inside] : binds) {
      if (mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return "extra bind mount";
      }
    }
    return nullptr;
  }
};

}  // namespace

// Overlayfs needs its upper and work folders on the same file system, which one common parent
// folder provides.
Sandbox::Sandbox() : dir_(std::make_unique<TempDir>("hardenix-sandbox-")) {
  for (const char* sub : {"upper", "work", "log"}) {
    if (mkdir((*dir_ / sub).c_str(), 0755) != 0) Die("cannot make sandbox folder " + (*dir_ / sub));
  }
}

// The probe runs once per process and its answer is kept for later calls. It uses TryRun because
// Run would end the test program where the answer should be a reason to skip.
const std::string& Sandbox::UnsupportedReason() {
  static const std::string reason = [] {
    if (geteuid() != 0) return std::string("not running as root");
    Sandbox probe;
    std::string error;
    auto process = probe.TryRun({"/bin/true"}, {}, &error);
    if (!process) return error;
    auto status = process->WaitExit(std::chrono::seconds(30));
    if (status != 0) return std::string("a probe program failed inside the namespace");
    return std::string();
  }();
  return reason;
}

// Maps a file under /etc to its place in the upper folder: "/etc/hardenix/state/Enable" becomes
// upper/hardenix/state/Enable. /etc itself and paths outside it are refused.
std::string Sandbox::UpperPath(const std::string& path) const {
  CheckSandboxPath(path);
  auto rest = Below(path, "/etc");
  if (!rest || rest->empty()) Die("not a file under /etc: " + path);
  return *dir_ / ("upper/" + *rest);
}

// Writes to the log folder or to the upper folder and does not look at the binds, so a path
// outside /var/log and /etc ends in Die even when a bind covers it.
void Sandbox::PutFile(const std::string& path, const std::string& content, unsigned mode) {
  CheckSandboxPath(path);
  if (auto rest = Below(path, "/var/log")) {
    WriteFile(LogDir() + "/" + *rest, content, mode);
  } else {
    WriteFile(UpperPath(path), content, mode);
  }
}

void Sandbox::HideFile(const std::string& path) {
  const std::string upper = UpperPath(path);
  std::filesystem::create_directories(std::filesystem::path(upper).parent_path());
  // mknod fails when the name is taken, so whatever the test put there goes first, a whole folder
  // included.
  std::filesystem::remove_all(upper);
  if (mknod(upper.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0)
    Die("cannot make whiteout " + upper);
}

// Finds the host file behind a sandbox path, or "" when a whiteout hides it. The log folder is
// tried first, then the binds, then the overlay; a path outside all of them is the same on the
// host.
std::string Sandbox::HostPath(const std::string& path) const {
  CheckSandboxPath(path);
  if (auto rest = Below(path, "/var/log")) return LogDir() + "/" + *rest;
  for (const auto& bind : binds_) {
    if (auto rest = Below(path, bind.inside)) return bind.host + "/" + *rest;
  }
  auto rest = Below(path, "/etc");
  if (!rest) return path;
  // Walk down the upper folder: a whiteout on the way hides everything below it.
  std::string upper = *dir_ / "upper";
  for (const auto& part : std::filesystem::path(*rest)) {
    upper += "/" + part.string();
    if (IsWhiteout(upper)) return "";
  }
  // Not in the upper folder means that the real /etc shows through, so the path itself is the host
  // path.
  return std::filesystem::exists(upper) ? upper : path;
}

bool Sandbox::Exists(const std::string& path) const {
  const std::string host = HostPath(path);
  return !host.empty() && std::filesystem::exists(host);
}

// A hidden file reads as empty; use Exists to tell the two apart. The call is qualified because
// the method's own name hides the free function.
std::string Sandbox::ReadFile(const std::string& path) const {
  const std::string host = HostPath(path);
  return host.empty() ? "" : support::ReadFile(host);
}

// Only noted here and mounted by the next launch; programs already running do not see it.
void Sandbox::AddBind(const std::string& hostPath, const std::string& sandboxPath) {
  CheckSandboxPath(sandboxPath);
  binds_.push_back({hostPath, sandboxPath});
}

std::unique_ptr<Process> Sandbox::Launch(std::vector<std::string> argv,
                                         std::vector<std::string> env, int joinFd,
                                         std::string* error) {
  // The hook holds a share of the plan, so its strings stay valid for as long as the hook exists,
  // even after this function returns.
  auto plan = std::make_shared<MountPlan>();
  plan->overlayOptions =
      "lowerdir=/etc,upperdir=" + (*dir_ / "upper") + ",workdir=" + (*dir_ / "work");
  plan->logDir = LogDir();
  plan->hideJournal = std::filesystem::exists(kJournalSockets);
  for (const auto& bind : binds_) plan->binds.emplace_back(bind.host, bind.inside);
  plan->joinFd = joinFd;
  env.insert(env.begin(), kBasePath);
  for (auto& entry : TsanOptions()) env.push_back(std::move(entry));
  Process::Options options{std::move(argv), std::move(env), [plan] { return plan->Apply(); }};
  return Process::Start(std::move(options), error);
}

std::unique_ptr<Process> Sandbox::TryRun(std::vector<std::string> argv,
                                         std::vector<std::string> env, std::string* error) {
  return Launch(std::move(argv), std::move(env), -1, error);
}

std::unique_ptr<Process> Sandbox::Run(std::vector<std::string> argv, std::vector<std::string> env) {
  // Copied before argv is moved away, for the message below.
  const std::string program = argv.empty() ? "" : argv[0];
  std::string error;
  auto process = TryRun(std::move(argv), std::move(env), &error);
  if (!process) Die("cannot run " + program + " in the sandbox: " + error);
  return process;
}

std::unique_ptr<Process> Sandbox::RunBeside(const Process& running, std::vector<std::string> argv,
                                            std::vector<std::string> env) {
  const std::string nsPath = "/proc/" + std::to_string(running.Pid()) + "/ns/mnt";
  // The running program must not have ended, or its namespace cannot be opened. Close-on-exec
  // still lets the child use the descriptor for setns and keeps it from the program it then
  // executes.
  const int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("cannot open " + nsPath + ": " + std::strerror(errno));
  const std::string program = argv.empty() ? "" : argv[0];
  std::string error;
  auto process = Launch(std::move(argv), std::move(env), fd, &error);
  close(fd);
  if (!process)
    Die("cannot run " + program + " beside pid " + std::to_string(running.Pid()) + ": " + error);
  return process;
}

// /proc/<pid>/root shows the files as that process sees them, so the write goes through its
// mounted overlay and binds. PutFile writes to the folders underneath instead. The path's leading
// slash joins the two parts: pid 42 and "/etc/x" give "/proc/42/root/etc/x".
void WriteInside(const Process& running, const std::string& path, const std::string& content,
                 unsigned mode) {
  CheckSandboxPath(path);
  WriteFile("/proc/" + std::to_string(running.Pid()) + "/root" + path, content, mode);
}

}  // namespace hardenix::support
