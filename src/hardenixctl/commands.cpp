// SPDX-License-Identifier: LGPL-2.1-or-later
// The subcommands: one blocking call to the daemon each (the monitor: a subscription), their
// output and their errors.
#include "hardenixctl/commands.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "hardening/paths.h"
#include "hardenix/bus/message.h"
#include "hardenix/bus/queue.h"
#include "hardenixctl/agent.h"
#include "hardenixctl/client.h"
#include "hardenixctl/explain.h"
#include "hardenixctl/journal.h"
#include "hardenixctl/passwords.h"
#include "protocol/error_texts.h"

namespace hardenix::ctl {
namespace {

// Prints "<what>: <text>" on standard error as one line, and gives the failure status.
int fail(const std::string& what, const std::string& text) {
  std::string line = what + ": " + text;
  if (line.back() != '\n') line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  return kExitFailure;
}

// A failed call: its error as a sentence, and with --verbose as the bus delivered it.
int failCall(const Options& options, const std::string& what, const bus::Error& err) {
  fail(what, Explain(err));
  if (options.verbose) std::fprintf(stderr, "Error as received: %s\n", RawError(err).c_str());
  return kExitFailure;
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
  fail("Failed to connect to the system bus", conn.error().text());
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

// An informational message, left out with --quiet.
void inform(const Options& options, const std::string& text) {
  if (!options.quiet) printLine(text);
}

// Prints `value` in the form --json asked for.
void printJson(const Options& options, const json::Value& value) {
  printLine(json::Write(value, options.json));
}

bool wantsJson(const Options& options) {
  return options.json != json::Format::kOff;
}

// "label: value" lines with the labels right-aligned, as timedatectl shows its settings; a
// value of several lines continues under the first.
void printFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  size_t width = 0;
  for (const auto& [label, value] : fields) width = std::max(width, label.size());
  for (const auto& [label, value] : fields) {
    std::string text = std::string(width - label.size() + 1, ' ') + label + ": ";
    for (char c : value) {
      text += c;
      if (c == '\n') text.append(width + 3, ' ');
    }
    printLine(text);
  }
}

// The hardening as a user names it, for the state word of the state file.
std::string hardeningWord(const std::string& state) {
  if (state == "open") return "on";
  if (state == "close") return "off";
  if (state == "opening") return "switching on";
  if (state == "closing") return "switching off";
  return state;
}

// The switch records of the journal that options name: the local system journal, or a
// directory of journal files. Another host's or container's journal is not read.
bus::Result<std::vector<SwitchRecord>> switchRecords(const Options& options, bool newestOnly) {
  const bool remote = !options.host.empty() || !options.machine.empty();
  if (remote && options.directory.empty()) {
    return bus::Error::Failed("the journal of another host or container is not read");
  }
  return ReadSwitches({.directory = options.directory, .newestOnly = newestOnly});
}

// A switch record in two lines: what came of it and when, then who asked.
std::string describe(const SwitchRecord& r) {
  return r.direction + ", " + r.outcome + ", " + LocalTime(r.timeUsec) + "\nby " + UserName(r.uid) +
         " (uid " + std::to_string(r.uid) + "), command " +
         (r.command.empty() ? "unknown" : r.command) + ", pid " + std::to_string(r.pid);
}

// The state word that a switch in this direction reaches.
const char* targetState(bool enable) {
  return enable ? "open" : "close";
}

// Whether the authority lets this connection switch, asked before any password is read: a user
// who may not is told so at once, and one who authenticates now is not asked again at the
// daemon's check. Returns the exit status to end with, or nullopt to go on.
std::optional<int> checkPermission(const Options& options, const std::string& what,
                                   const std::shared_ptr<bus::Connection>& conn) {
  auto authorized = AskAuthority(conn, options.timeout);
  if (!authorized) {
    return fail("Failed to ask polkit whether you may switch the hardening",
                authorized.error().text());
  }
  if (*authorized) return std::nullopt;
  return fail(what, std::string(protocol::kErrorTexts[protocol::kPolkitFailed].sentence));
}

// Switches the hardening. The daemon is asked for the state first: that finds out whether it
// can be reached at all (and starts it) before anyone types a password, and a switch to the
// state that already holds is reported without a call that would change nothing. Then the
// authority is asked, and only then are the passwords read.
int switchHardening(const Options& options, bool enable) {
  const std::string what =
      enable ? "Failed to enable the hardening" : "Failed to disable the hardening";
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  HardenixClient client(conn, options.timeout);
  auto before = client.Status();
  if (!before.ok()) return failCall(options, what, before.error());
  if (*before == targetState(enable)) {
    inform(options, enable ? "Hardening is already on." : "Hardening is already off.");
    return 0;
  }
  // The authority may ask the user only when someone sits at this machine's terminal: an
  // agent started here cannot answer the authority of another host or container.
  const bool local = options.host.empty() && options.machine.empty();
  const bool interactive = isatty(STDIN_FILENO) && options.askPassword;
  std::optional<PolkitAgent> agent;
  if (interactive && local) agent.emplace();
  if (auto refused = checkPermission(options, what, conn)) return *refused;
  // From here on the process holds the passwords: no core file may take them along, and no
  // other process of this user may read them through ptrace.
  (void)prctl(PR_SET_DUMPABLE, 0);
  auto passwords = ReadPasswords(STDIN_FILENO, STDERR_FILENO);
  if (!passwords.ok()) return fail("Failed to read the passwords", passwords.error().text());
  const proxy::Flags flags = interactive ? bus::kFlagAllowInteractiveAuthorization : 0;
  if (auto enabled = client.Enable(flags, enable, options.deleteAdmins, *passwords); !enabled) {
    return failCall(options, what, enabled.error());
  }
  return 0;
}

// Columns as wide as their widest cell, two spaces apart; no line ends in spaces.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);  // an empty last cell leaves no padding
    printLine(line);
  }
}

// The time now, as the monitor stamps its lines.
std::string now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalTime(uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000);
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

int UsageError(const std::string& text) {
  std::fprintf(stderr, "%s\nSee 'hardenixctl --help'.\n", text.c_str());
  return kExitFailure;
}

int Status(const Options& options, const Args&) {
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  auto state = HardenixClient(conn, options.timeout).Status();
  if (!state.ok()) return failCall(options, "Failed to read the hardening state", state.error());
  // Asked after Status, which starts an activatable daemon: "running" is what holds now.
  auto presence = FindDaemon(conn, options.timeout);
  if (!presence)
    return failCall(options, "Failed to ask the bus about the daemon", presence.error());
  auto last = switchRecords(options, true);
  const bool known = last.ok() && !last->empty();
  if (wantsJson(options)) {
    using json::Value;
    printJson(options, Value::Object({
                           {"hardening", Value::String(hardeningWord(*state))},
                           {"state", Value::String(*state)},
                           {"last_switch", known ? ToJson(last->back()) : Value::Null()},
                           {"daemon", Value::String(PresenceWord(*presence))},
                       }));
    return 0;
  }
  const hardening::Paths paths;
  std::string lastSwitch = known ? describe(last->back()) : "none recorded";
  if (!last.ok()) lastSwitch = "unknown (" + last.error().text() + ")";
  printFields({{"Hardening", hardeningWord(*state)},
               {"State", *state},
               {"Last switch", lastSwitch},
               {"Daemon", PresenceWord(*presence)},
               {"Script", paths.script},
               {"Label file", paths.labelFile}});
  return 0;
}

int History(const Options& options, const Args&) {
  auto records = switchRecords(options, false);
  if (!records) return fail("Failed to read the switch records", records.error().text());
  if (wantsJson(options)) {
    std::vector<json::Value> items;
    for (const SwitchRecord& r : *records) items.push_back(ToJson(r));
    printJson(options, json::Value::Array(std::move(items)));
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  if (!options.quiet)
    rows.push_back({"TIME", "DIRECTION", "OUTCOME", "USER", "UID", "PID", "COMMAND"});
  for (const SwitchRecord& r : *records) {
    rows.push_back({LocalTime(r.timeUsec), r.direction, r.outcome, UserName(r.uid),
                    std::to_string(r.uid), std::to_string(r.pid), r.command});
  }
  printTable(rows);
  const size_t count = records->size();
  inform(options,
         "\n" + std::to_string(count) + (count == 1 ? " switch" : " switches") + " listed.");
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
  if (!device) return UsageError("Invalid device type: " + args[0]);
  auto conn = systemBus(options);
  if (!conn) return kExitFailure;
  auto labels = HardenixClient(conn, options.timeout).GetLabel(*device);
  if (!labels.ok()) return failCall(options, "Failed to get the labels", labels.error());
  if (!wantsJson(options)) {
    printLine(*labels);
    return 0;
  }
  printJson(options, json::Value::Object({{"device_type", json::Value::Number(*device)},
                                          {"mount_options", json::Value::String(*labels)}}));
  return 0;
}

int SetLabel(const Options& options, const Args& args) {
  auto kind = parseLabelKind(args[0]);
  if (!kind) return UsageError("Invalid label kind: " + args[0]);
  auto device = parseInt(args[1]);
  if (!device) return UsageError("Invalid device type: " + args[1]);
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
  if (!wantsJson(options)) {
    printLine("SELinux user: " + seuser);
    printLine("       Level: " + level);
    return 0;
  }
  using json::Value;
  printJson(options, Value::Object({{"user", Value::String(args[0])},
                                    {"seuser", Value::String(seuser)},
                                    {"level", Value::String(level)}}));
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
              [&options](bool result) {
                const std::string word = result ? "true" : "false";
                if (!wantsJson(options)) {
                  return printLine(now() + " Receipt result=" + word);
                }
                printJson(options, json::Value::Object({{"time", json::Value::String(now())},
                                                        {"receipt", json::Value::Bool(result)}}));
              },
              [](const bus::Message& signal) {
                std::fprintf(stderr, "Ignoring a Receipt with the body signature \"%s\".\n",
                             signal.signature.c_str());
              });
  if (!subscribed) return failCall(options, "Failed to subscribe to Receipt", subscribed.error());
  if (!options.quiet) {
    std::fprintf(stderr, "Monitoring Receipt signals of %s. Press Ctrl+C to stop.\n", kBusName);
  }
  std::thread([stop, ended] {
    int sig = 0;
    sigwait(&stop, &sig);
    ended->TryPush(0);
  }).detach();
  return ended->Pop().value_or(kExitFailure);
}

}  // namespace hardenix::ctl
