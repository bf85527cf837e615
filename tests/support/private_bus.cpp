// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts and stops a private dbus-daemon for one test.
#include "tests/support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "tests/support/sd_handles.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";

// The permissive policy: every user may connect, own any name, send and receive anything,
// and eavesdrop / become a monitor, so tests can watch the traffic.
constexpr const char* kPermissivePolicy = R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow eavesdrop="true"/>
  </policy>
)";

// Without the permissive policy: the rules a real system bus applies before the service
// files add their holes (connect, talk to the driver, replies allowed, nothing else).
constexpr const char* kStrictPolicy = R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
)";

std::string ConfigText(const PrivateBus::Options& options, const std::string& dir) {
  std::ostringstream out;
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>"
      << (options.session ? "session" : "system") << "</type>\n"
      << "  <listen>unix:path=" << dir << "/system_bus_socket</listen>\n"
      << "  <auth>EXTERNAL</auth>\n";
  if (!options.serviceDir.empty())
    out << "  <servicedir>" << options.serviceDir << "</servicedir>\n";
  out << (options.permissive ? kPermissivePolicy : kStrictPolicy);
  for (const auto& d : options.includeDirs) out << "  <includedir>" << d << "</includedir>\n";
  for (const auto& f : options.includeFiles) out << "  <include>" << f << "</include>\n";
  out << "</busconfig>\n";
  return out.str();
}

// Reads the daemon's first line (its address) from fd; empty when the daemon died first.
std::string ReadAddress(int fd) {
  std::string line;
  char c;
  while (true) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// Removes the folders of buses whose test process died without running destructors (a
// death test's child, a test killed at its time limit): no socket, untouched for an hour.
void RemoveAbandonedBusFolders() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("hardenix-bus-", 0) != 0 || !entry.is_directory(ec)) continue;
    if (fs::exists(entry.path() / "system_bus_socket", ec)) continue;
    if (fs::last_write_time(entry.path(), ec) < cutoff && !ec) fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::Start(Options options) {
  RemoveAbandonedBusFolders();
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  const std::string config = *bus->dir_ / "bus.conf";
  WriteFile(config, ConfigText(options, bus->Dir()));

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe2 failed");
  const std::string configArg = "--config-file=" + config;
  const std::string printArg = "--print-address=" + std::to_string(fds[1]);
  const std::string logPath = bus->LogPath();
  const pid_t parent = getpid();
  bus->pid_ = fork();
  if (bus->pid_ < 0) Die("fork failed");
  if (bus->pid_ == 0) {
    // Do not outlive a test binary that crashed before its destructor ran.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    fcntl(fds[1], F_SETFD, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    // A process group of its own, so that the services it activates go with it.
    setpgid(0, 0);
    execl(kDaemon, kDaemon, configArg.c_str(), "--nofork", "--nopidfile", printArg.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  bus->address_ = ReadAddress(fds[0]);
  close(fds[0]);
  if (bus->address_.empty()) Die("dbus-daemon did not start: " + ReadFile(logPath));
  chmod(bus->SocketPath().c_str(), 0777);
  return bus;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);  // in case it could not make its own group
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Asked on a connection of its own, made for this one question: a test polls it from any
// thread, and a connection costs far less than starting a bus client program each time.
bool PrivateBus::HasOwner(const std::string& name) const {
  SdBus bus;
  if (SdConnect(address_, &bus) < 0) return false;
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", nullptr, &raw, "s", name.c_str());
  SdMessage reply(raw);
  int owned = 0;
  if (r >= 0) r = sd_bus_message_read(reply.get(), "b", &owned);
  return r >= 0 && owned;
}

bool PrivateBus::WaitForName(const std::string& name, std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] { return HasOwner(name); });
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::unique_ptr<ScopedEnv> ScopedEnv::SystemBus(const PrivateBus& bus) {
  return std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
}

std::unique_ptr<ScopedEnv> ScopedEnv::SessionBus(const PrivateBus& bus) {
  return std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus.Address());
}

}  // namespace hardenix::support
