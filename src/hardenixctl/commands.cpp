// SPDX-License-Identifier: LGPL-2.1-or-later
// The subcommands: one blocking call to the daemon each (the monitor: a subscription), their
// output and their errors.
#include "hardenixctl/commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "hardenix/bus/message.h"
#include "hardenix/bus/queue.h"
#include "hardenixctl/agent.h"
#include "hardenixctl/client.h"
#include "hardenixctl/explain.h"
#include "hardenixctl/passwords.h"

namespace ctl {
namespace {

// Prints "<what>: <text>" on standard error as one line, and gives the failure status.
int fail(const std::string& what, const std::string& text) {
  std::string line = what + ": " + text;
  if (line.back() != '\n') line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  return kExitFailure;
}

// A failed call: its error as a sentence, and with --verbose as the bus delivered it.
int failCall(const Options& options, const std::string& what, const bus::Err& err) {
  fail(what, Explain(err));
  if (options.verbose) std::fprintf(stderr, "Error as received: %s\n", RawError(err).c_str());
  return kExitFailure;
}

int usage(const std::string& text) {
  std::fprintf(stderr, "%s\nSee 'hardenixctl --help'.\n", text.c_str());
  return kExitUsage;
}

// The system bus the options name: this machine's (DBUS_SYSTEM_BUS_ADDRESS is honoured),
// another host's through ssh, or a local container's.
bus::Result<std::shared_ptr<bus::Connection>> connect(const Options& options) {
  using bus::Connection;
  if (!options.host.empty())
    return Connection::OpenSystemOn(Connection::Remote::kHost, options.host);
  if (!options.machine.empty()) {
    return Connection::OpenSystemOn(Connection::Remote::kMachine, options.machine);
  }
  return Connection::System();
}

// The same, or nullptr after printing why there is none.
std::shared_ptr<bus::Connection> systemBus(const Options& options) {
  auto conn = connect(options);
  if (conn.ok()) return conn.value();
  fail("Failed to connect to the system bus", conn.error().Text());
  return nullptr;
}

std::optional<int32_t> parseInt(const std::string& text) {
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A label kind by number or by the mount option it fills.
std::optional<int32_t> parseLabelKind(const std::string& text) {
  if (text == "rootcontext") return 1;
  if (text == "defcontext") return 2;
  return parseInt(text);
}

void printLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The state word that a switch in this direction reaches.
const char* targetState(bool enable) {
  return enable ? "open" : "close";
}

// Switches the hardening. The daemon is asked for the state first: that finds out whether it
// can be reached at all (and starts it) before anyone types a password, and a switch to the
// state that already holds is reported without a call that would change nothing.
int switchHardening(const Options& options, bool enable) {
  const std::string what =
      enable ? "Failed to enable the hardening" : "Failed to disable the hardening";
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  HardenixClient client(conn, options.timeout);
  auto before = client.Status();
  if (!before.ok()) return failCall(options, what, before.error());
  if (*before == targetState(enable)) {
    printLine(enable ? "Hardening is already on." : "Hardening is already off.");
    return 0;
  }
  const bool terminal = isatty(STDIN_FILENO);
  // From here on the process holds the passwords: no core file may take them along, and no
  // other process of this user may read them through ptrace.
  (void)prctl(PR_SET_DUMPABLE, 0);
  auto passwords = ReadPasswords(STDIN_FILENO, STDERR_FILENO);
  if (!passwords.ok()) return fail("Failed to read the passwords", passwords.error().Text());
  // The authority may ask the user only when someone sits at this machine's terminal: an
  // agent started here cannot answer the authority of another host or container.
  const bool local = options.host.empty() && options.machine.empty();
  const bool interactive = terminal && options.askPassword;
  std::optional<PolkitAgent> agent;
  if (interactive && local) agent.emplace();
  const proxy::Flags flags = interactive ? bus::kFlagAllowInteractiveAuthorization : 0;
  if (auto enabled = client.Enable(flags, enable, options.deleteAdmins, *passwords); !enabled) {
    return failCall(options, what, enabled.error());
  }
  return 0;
}

// A JSON string literal of `text`.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Blocks the signals that end the monitor in every thread started from now on, so that only
// the waiting thread takes them.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace

int Status(const Options& options, const Args&) {
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  auto state = HardenixClient(conn, options.timeout).Status();
  if (!state.ok()) return failCall(options, "Failed to read the hardening state", state.error());
  printLine(options.json ? "{\"state\":" + jsonString(*state) + "}" : "Hardening: " + *state);
  return 0;
}

int Enable(const Options& options, const Args&) {
  return switchHardening(options, true);
}

int Disable(const Options& options, const Args&) {
  return switchHardening(options, false);
}

int GetLabel(const Options& options, const Args& args) {
  auto device = parseInt(args[0]);
  if (!device) return usage("Invalid device type: " + args[0]);
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  auto labels = HardenixClient(conn, options.timeout).GetLabel(*device);
  if (!labels.ok()) return failCall(options, "Failed to get the labels", labels.error());
  printLine(*labels);
  return 0;
}

int SetLabel(const Options& options, const Args& args) {
  auto kind = parseLabelKind(args[0]);
  if (!kind) return usage("Invalid label kind: " + args[0]);
  auto device = parseInt(args[1]);
  if (!device) return usage("Invalid device type: " + args[1]);
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  HardenixClient client(conn, options.timeout);
  // The daemon changes its copy of the label file as its last GetLabel read it, and writes all
  // of it back. Reading the file first makes the change apply to the file as it is now (and
  // lets it apply at all on a freshly started daemon). The reading's own error is not ours:
  // the daemon caches whatever it could read, and SetLabel then reports.
  (void)client.GetLabel(1);
  if (auto set = client.SetLabel(*kind, *device, args[2]); !set) {
    return failCall(options, "Failed to set the label", set.error());
  }
  return 0;
}

int SEUser(const Options& options, const Args& args) {
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  auto user = HardenixClient(conn, options.timeout).GetSEUserByName(args[0]);
  if (!user.ok()) return failCall(options, "Failed to look up the SELinux user", user.error());
  const auto& [seuser, level] = *user;
  printLine("SELinux user: " + seuser);
  printLine("       Level: " + level);
  return 0;
}

int Monitor(const Options& options, const Args&) {
  const sigset_t stop = blockStopSignals();
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  // Why the monitor ends: 0 for a stop signal, kExitFailure when the bus went away.
  auto ended = std::make_shared<bus::Queue<int>>(2);
  conn->OnDisconnect([ended] {
    std::fputs("Disconnected from the system bus.\n", stderr);
    ended->TryPush(kExitFailure);
  });
  auto subscribed =
      HardenixClient(conn, options.timeout)
          .OnReceipt(
              [](bool result) {
                printLine(std::string("Receipt result=") + (result ? "true" : "false"));
              },
              [](const bus::Message& signal) {
                std::fprintf(stderr, "Ignoring a Receipt with the body signature \"%s\".\n",
                             signal.signature.c_str());
              });
  if (!subscribed) return failCall(options, "Failed to subscribe to Receipt", subscribed.error());
  std::fprintf(stderr, "Monitoring Receipt signals of %s. Press Ctrl+C to stop.\n", kBusName);
  std::thread([stop, ended] {
    int sig = 0;
    sigwait(&stop, &sig);
    ended->TryPush(0);
  }).detach();
  return ended->Pop().value_or(kExitFailure);
}

}  // namespace ctl
