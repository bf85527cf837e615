// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-sandbox: runs a command next to hardenix-daemon without touching the host.
//
//   hardenix-sandbox [--daemon PATH] [--fake-authority] [--start] [-- COMMAND ARGS...]
//
// It starts a private system bus that loads the project's bus policy and bus activation
// file, a polkit authority (the real polkitd with the project's action, or with
// --fake-authority a fake one that says yes), and a mount-namespace sandbox holding the
// demo state, label and hardening script files. The daemon is started by bus activation on
// the first call (or at once with --start) inside the sandbox. COMMAND then runs with
// DBUS_SYSTEM_BUS_ADDRESS pointing at the private bus and HARDENIX_SANDBOX naming a folder
// with: daemon.out (the daemon's output), daemon.status (its exit status, once it ended),
// log/ (the sandbox's /var/log) and etc/ (what the sandbox changed in /etc). Afterwards
// everything is stopped and removed; the exit status is COMMAND's.
//
// Internal mode, used by the activation file: hardenix-sandbox --enter PID FOLDER PROGRAM
// joins the mount namespace of PID and runs PROGRAM there, recording its output and status.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/bus_names.h"
#include "tests/support/command.h"
#include "tests/support/fake_authority.h"
#include "tests/support/fake_script.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/polkitd.h"
#include "tests/support/private_bus.h"

using namespace hardenix;

namespace {

using support::PrivateBus;
using support::Sandbox;
using support::TempDir;

const std::string kData = HARDENIX_DATA_DIR;
using protocol::kBusName;

constexpr const char* kDemoLabels =
    "# Demo device labels: rootcontext value, defcontext value\n"
    "1:1=\"system_u:object_r:removable_t:s0\",2=null\n"
    "2:1=null,2=\"system_u:object_r:usbfs_t:s0\"\n";

// Lets root own the authority's name (the fake runs as root; polkitd's own policy only
// allows the polkitd user).
constexpr const char* kFakeAuthorityPolicy =
    "<busconfig><policy user=\"root\"><allow own=\"org.freedesktop.PolicyKit1\"/></policy>"
    "</busconfig>\n";

struct Options {
  std::string daemon;
  bool fakeAuthority = false;
  bool start = false;
  std::vector<std::string> command = {"/bin/sh", "-c", "echo 'sandbox ready'"};
};

constexpr const char* kUsage =
    "usage: hardenix-sandbox [--daemon PATH] [--fake-authority] [--start] [-- COMMAND...]";

constexpr const char* kHelp =
    "Runs COMMAND (default: a line saying the sandbox is ready) next to hardenix-daemon without\n"
    "touching the host: a private system bus with the project's bus policy and activation file,\n"
    "polkitd with the project's action (or a fake authority that says yes), and a private mount\n"
    "namespace with demo state, label and hardening script files. The daemon is started by bus\n"
    "activation on the first call, or at once with --start.\n\n"
    "  --daemon PATH      the daemon to run (default: hardenix-daemon beside this program)\n"
    "  --fake-authority   a fake polkit authority that authorises every request\n"
    "  --start            start the daemon before COMMAND\n\n"
    "COMMAND runs with DBUS_SYSTEM_BUS_ADDRESS set to the private bus and HARDENIX_SANDBOX\n"
    "naming a folder with daemon.out, daemon.status, log/ and etc/ (what the sandbox changed\n"
    "in /etc). Everything is removed afterwards; the exit status is COMMAND's.\n";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "hardenix-sandbox: %s\n", what.c_str());
  std::exit(2);
}

void Say(const std::string& what) {
  std::printf("hardenix-sandbox: %s\n", what.c_str());
}

std::string SelfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// --enter PID FOLDER PROGRAM: run PROGRAM in PID's mount namespace, keep its output and status.
int Enter(const std::string& pid, const std::string& folder, const std::string& program) {
  const int ns = open(("/proc/" + pid + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNS) != 0)
    Fail("cannot join the sandbox: " + std::string(std::strerror(errno)));
  // The activated daemon finds its bus through the usual variable.
  if (const char* address = std::getenv("DBUS_STARTER_ADDRESS")) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
  }
  const pid_t child = fork();
  if (child == 0) {
    const int out = open((folder + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  support::WriteFile(folder + "/daemon.status", std::to_string(code) + "\n");
  return code;
}

Options Parse(int argc, char** argv) {
  Options options;
  options.daemon = std::filesystem::path(SelfPath()).parent_path() / "hardenix-daemon";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon" && i + 1 < argc) {
      options.daemon = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--fake-authority") {
      options.fakeAuthority = true;
    } else if (arg == "--start") {
      options.start = true;
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg == "--help" || arg == "-h") {
      std::printf("%s\n\n%s", kUsage, kHelp);
      std::exit(0);
    } else {
      Fail("unknown argument " + arg + "\n" + kUsage);
    }
  }
  if (i < argc) options.command.assign(argv + i, argv + argc);
  return options;
}

// The activation file as installed, but starting the daemon inside the sandbox.
void WriteActivationFile(const std::string& folder, const std::string& exec) {
  std::string text =
      support::ReadFile(kData + "/dbus-1/system-services/com.velmor.daemon.Hardenix.service.in");
  const size_t at = text.find("Exec=");
  if (at == std::string::npos) Fail("the activation file has no Exec line");
  text.replace(at, text.find('\n', at) - at, "Exec=" + exec);
  support::WriteFile(folder + "/services/com.velmor.daemon.Hardenix.service", text);
}

int Run(const Options& options) {
  if (access(options.daemon.c_str(), X_OK) != 0) {
    Fail("no daemon at " + options.daemon + " (build it first: cmake --build build)");
  }
  if (const std::string& why = Sandbox::UnsupportedReason(); !why.empty()) {
    Fail("cannot make a private mount namespace here: " + why);
  }
  TempDir files("hardenix-sandbox-files-");
  Sandbox box;
  box.PutFile("/etc/hardenix/state/Enable", "close");
  box.PutFile("/etc/hardenix/label/Labels", kDemoLabels);
  support::FakeScript script;
  script.InstallIn(box);
  // A process that only holds the sandbox's namespace open for the activated daemon.
  auto holder = box.Run({"/bin/sleep", "infinity"});

  WriteActivationFile(files.Path(), SelfPath() + " --enter " + std::to_string(holder->Pid()) + " " +
                                        files.Path() + " " + options.daemon);
  PrivateBus::Options busOptions;
  busOptions.permissive = false;
  busOptions.includeFiles = {kData + "/dbus-1/system.d/com.velmor.daemon.Hardenix.conf",
                             "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf"};
  if (options.fakeAuthority) {
    support::WriteFile(files / "fake-authority.conf", kFakeAuthorityPolicy);
    busOptions.includeFiles.push_back(files / "fake-authority.conf");
  }
  busOptions.serviceDir = files / "services";
  auto bus = PrivateBus::Start(busOptions);
  Say("private system bus at " + bus->Address());

  std::unique_ptr<support::FakeAuthority> fake;
  std::unique_ptr<support::RealPolkitd> polkitd;
  if (options.fakeAuthority) {
    fake = support::FakeAuthority::Start(*bus);
    Say("fake polkit authority running (it authorises every request)");
  } else {
    polkitd = support::RealPolkitd::Start(*bus, kData + "/polkit-1/actions");
    Say("polkitd running with the action com.velmor.daemon.Hardenix");
  }
  std::filesystem::create_directory_symlink(box.LogDir(), files / "log");
  if (options.start) {
    auto r =
        support::RunCommand({"busctl", "--address=" + bus->Address(), "call",
                             "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "StartServiceByName", "su", kBusName, "0"});
    if (r.status != 0)
      Fail("the daemon did not start: " + r.errors + support::ReadFile(bus->LogPath()));
  }
  Say("sandbox files in " + files.Path());

  std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->Address(),
                                  "HARDENIX_SANDBOX=" + files.Path()};
  for (const char* keep : {"PATH", "HOME", "TERM", "LANG"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  // The command runs on the host side: it sees the host's /etc, and the sandbox through
  // HARDENIX_SANDBOX; the etc/ link shows what the sandbox changed.
  std::filesystem::create_directory_symlink(box.EtcChanges(), files / "etc");
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : options.command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    std::perror("exec");
    _exit(127);
  }
  // Ctrl-C is for the command; this process must live on to tear the sandbox down.
  signal(SIGINT, SIG_IGN);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Say("stopping the sandbox");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--enter") return Enter(argv[2], argv[3], argv[4]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return Run(Parse(argc, argv));
}
