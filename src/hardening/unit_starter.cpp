// SPDX-License-Identifier: LGPL-2.1-or-later
// Running the hardening script as a transient systemd unit, through the systemd manager's bus
// API spoken with the proxy layer.
#include "hardening/unit_starter.h"

#include <sys/eventfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "hardening/audit.h"
#include "hardening/bus_text.h"
#include "hardening/run_io.h"
#include "hardenix/proxy/object.h"
#include "hardenix/proxy/signal_loop.h"
#include "protocol/error_texts.h"

namespace hardenix::hardening {
namespace {

constexpr char kSystemd[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
constexpr char kService[] = "org.freedesktop.systemd1.Service";
constexpr char kUnitExists[] = "org.freedesktop.systemd1.UnitExists";
// How many names are tried, one after the other, while systemd has units of those names.
constexpr int kNameAttempts = 8;
// The signals of one run are few: this only bounds what a flood of others could queue.
constexpr int kSignalQueue = 64;
// How often a run started on the system bus is asked about besides the signals.
constexpr std::chrono::seconds kSystemRecheck{10};

// Set by systemd in the environment of each unit's processes: the daemon's values describe the
// daemon's own unit, and the run's unit gets its own.
constexpr std::string_view kPerUnitVariables[] = {
    "INVOCATION_ID",  "JOURNAL_STREAM", "SYSTEMD_EXEC_PID", "NOTIFY_SOCKET",
    "WATCHDOG_PID",   "WATCHDOG_USEC",  "LISTEN_PID",       "LISTEN_FDS",
    "LISTEN_FDNAMES", "MAINPID",        "MANAGERPID"};

// An environment entry systemd takes for the unit: a valid variable name, a value that can
// travel on the bus, and not one of the variables systemd sets for each unit (systemd refuses
// the whole unit for one invalid entry).
bool passesToUnit(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  auto nameByte = [](char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)); };
  const bool validName = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
                         std::ranges::all_of(name, nameByte) && name.size() < entry.size();
  return validName && BusSafeText(entry) == entry &&
         std::ranges::find(kPerUnitVariables, name) == std::end(kPerUnitVariables);
}

template <class T>
UnitProperty property(std::string name, const T& value) {
  return {std::move(name), bus::ToVariant(value)};
}

std::string hex2(unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[c >> 4], kDigits[c & 0xF]};
}

// Reports a wake-up to the run's collecting loop.
void wake(int eventFd) {
  const uint64_t one = 1;
  (void)!::write(eventFd, &one, sizeof one);
}

void drain(int eventFd) {
  uint64_t count = 0;
  (void)!::read(eventFd, &count, sizeof count);
}

// The passwords a run's input carries (each ended by a NUL byte), kept apart so that they can
// be hidden in its output after the input itself has been wiped; wiped when dropped.
std::vector<SecretBytes> secretsOf(const SecretBytes& input) {
  std::vector<SecretBytes> secrets;
  const std::string_view bytes = input.bytes();
  secrets.reserve(static_cast<size_t>(std::ranges::count(bytes, '\0')) + 1);
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = std::min(bytes.find('\0', start), bytes.size());
    secrets.emplace_back().Append(bytes.substr(start, end - start));
    start = end + 1;
  }
  return secrets;
}

// Writes a run's output to the journal as a record about its unit, with the passwords of its
// input hidden: a script that echoes one leaves it in no journal.
void journalOutput(const std::string& unitName, std::string_view output,
                   const std::vector<SecretBytes>& secrets) {
  std::vector<std::string_view> hidden;
  for (const SecretBytes& secret : secrets) hidden.push_back(secret.bytes());
  const std::string message = "MESSAGE=" + audit::HideSecrets(output, hidden);
  const std::string unit = "OBJECT_SYSTEMD_UNIT=" + unitName;
  const std::string fields[] = {message, unit, "SYSLOG_IDENTIFIER=hardenix-daemon", "PRIORITY=6"};
  std::vector<iovec> parts;
  for (const std::string& field : fields) {
    parts.push_back({const_cast<char*>(field.data()), field.size()});
  }
  (void)sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

std::string signalMatch(const std::string& path, const std::string& interface,
                        const std::string& member, const std::string& more = "") {
  return "type='signal',sender='" + std::string(kSystemd) + "',path='" + path + "',interface='" +
         interface + "',member='" + member + "'" + more;
}

// One run's unit, followed on a connection of its own: the signals that concern it wake
// `wakeFd`, and its state is asked of systemd.
class RunUnit {
 public:
  RunUnit(std::shared_ptr<bus::Connection> conn, std::string name, int wakeFd)
      : conn_(std::move(conn)),
        name_(std::move(name)),
        loop_(std::make_shared<proxy::SignalLoop>(conn_, kSignalQueue)),
        manager_(conn_, kSystemd, kManagerPath),
        unit_(conn_, kSystemd, UnitObjectPath(name_)),
        wakeFd_(wakeFd) {}
  ~RunUnit() { loop_->Stop(); }
  RunUnit(const RunUnit&) = delete;
  RunUnit& operator=(const RunUnit&) = delete;

  const std::string& Name() const { return name_; }

  // Subscribes to systemd's signals about the unit, before it exists, so that none is missed.
  bus::Result<void> Watch() {
    loop_->Start();
    manager_.AttachSignalLoop(loop_, true);
    unit_.AttachSignalLoop(loop_, true);
    if (auto subscribed = manager_.CallMethod(kManager, "Subscribe"); !subscribed)
      return subscribed;
    const int fd = wakeFd_;
    auto wakeUp = [fd](const bus::Message&) { wake(fd); };
    const std::string jobRemoved =
        signalMatch(kManagerPath, kManager, "JobRemoved", ",arg2='" + name_ + "'");
    if (auto id = manager_.ConnectSignal(
            jobRemoved, {"", kManagerPath, std::string(kManager) + ".JobRemoved"}, wakeUp);
        !id) {
      return std::move(id).error();
    }
    const std::string changed =
        signalMatch(unit_.ObjectPath(), proxy::kPropertiesInterface, "PropertiesChanged");
    const std::string changedName = std::string(proxy::kPropertiesInterface) + ".PropertiesChanged";
    auto id = unit_.ConnectSignal(changed, {"", unit_.ObjectPath(), changedName}, wakeUp);
    if (!id) return std::move(id).error();
    return {};
  }

  bus::Result<void> Start(const std::vector<UnitProperty>& properties) {
    using Aux = std::vector<std::tuple<std::string, std::vector<UnitProperty>>>;
    auto job = manager_.CallMethod<bus::ObjectPath>(kManager, "StartTransientUnit", name_, "fail",
                                                    properties, Aux{});
    if (!job) return job.error();
    return {};
  }

  // True once the unit has no job left and is inactive or failed, or once it can no longer be
  // asked (Lost() then tells why).
  bool Ended() {
    drain(wakeFd_);
    auto job = unit_.GetRemoteProperty<std::tuple<uint32_t, bus::ObjectPath>>(kUnit, "Job");
    if (!job) return lose(job.error());
    if (std::get<0>(*job) != 0) return false;
    auto state = unit_.GetRemoteProperty<std::string>(kUnit, "ActiveState");
    if (!state) return lose(state.error());
    return *state == "inactive" || *state == "failed";
  }
  const bus::Result<void>& Lost() const { return lost_; }

  bus::Result<UnitEnd> End() {
    UnitEnd end;
    for (auto [member, dest] : {std::pair{"ExecMainCode", &end.execMainCode},
                                std::pair{"ExecMainStatus", &end.execMainStatus}}) {
      if (auto read = unit_.GetRemoteProperty(0, kService, member, *dest); !read) {
        return read.error();
      }
    }
    if (auto read = unit_.GetRemoteProperty(0, kService, "Result", end.result); !read) {
      return read.error();
    }
    return end;
  }

 private:
  bool lose(bus::Error err) {
    lost_ = std::move(err);
    return true;
  }

  std::shared_ptr<bus::Connection> conn_;
  std::string name_;
  std::shared_ptr<proxy::SignalLoop> loop_;
  proxy::ObjectProxy manager_;
  proxy::ObjectProxy unit_;
  int wakeFd_;
  bus::Result<void> lost_;
};

class Unit : public ScriptStarter {
 public:
  explicit Unit(UnitStarterOptions options) : options_(std::move(options)) {}

  RunEnd Run(ScriptRun run) override {
    RunEnd end;
    auto conn = options_.connect();
    if (!conn)
      return failed(std::move(end),
                    protocol::Text(protocol::kScriptNoSystemd, conn.error().text()));
    Pipe input, output;
    // Shared with the connection's disconnect callback, which may run after the run.
    const auto wakeFd = std::make_shared<os::OwnedFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!MakePipe(input) || !MakePipe(output) || !wakeFd->open()) {
      return failed(std::move(end), protocol::Text(protocol::kScriptNoPipe, std::strerror(errno)));
    }
    const std::vector<UnitProperty> properties =
        UnitProperties(run, input.read.get(), output.write.get());
    input.read.Close();
    output.write.Close();
    conn.value()->OnDisconnect([wakeFd] { wake(wakeFd->get()); });
    std::optional<RunUnit> unit;
    if (bus::Result<void> started = startUnit(*conn, properties, wakeFd->get(), unit); !started) {
      // Without systemd's answer (the connection failed meanwhile) the unit may run all the same.
      end.endKnown = started.error().received();
      return failed(std::move(end), protocol::Text(protocol::kScriptNotStarted, unit->Name(),
                                                   started.error().text()));
    }
    const int recheckMs =
        options_.recheck.count() > 0 ? static_cast<int>(options_.recheck.count()) : -1;
    const std::vector<SecretBytes> secrets = secretsOf(run.input);
    CollectRun(
        {input.write, output.read, wakeFd->get(), recheckMs}, run.input,
        [&] { return unit->Ended(); }, end.output);
    if (options_.journalOutput && end.output.Total() > 0) {
      journalOutput(unit->Name(), end.output.Head(), secrets);
    }
    end.failure = describeEnd(*unit, end.endKnown);
    return end;
  }

  bool EarlierRunGoing() override {
    auto conn = options_.connect();
    if (!conn) return false;
    proxy::ObjectProxy manager(*conn, kSystemd, kManagerPath);
    using UnitStatus =
        std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                   bus::ObjectPath, uint32_t, std::string, bus::ObjectPath>;
    const std::vector<std::string> going = {"activating", "active", "deactivating", "reloading"};
    auto units = manager.CallMethod<std::vector<UnitStatus>>(
        kManager, "ListUnitsByPatterns", going, std::vector<std::string>{kRunUnitPattern});
    return units && !units->empty();
  }

 private:
  static RunEnd failed(RunEnd end, std::string why) {
    end.failure = std::move(why);
    return end;
  }

  // A name for the next run: its start time in seconds, later than the last one's.
  uint64_t nextNumber() {
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    uint64_t last = last_.load();
    while (!last_.compare_exchange_weak(last, std::max(now, last + 1))) {
    }
    return std::max(now, last + 1);
  }

  // Starts the unit under the next free name; `unit` then follows it (its name is set also on
  // failure).
  bus::Result<void> startUnit(const std::shared_ptr<bus::Connection>& conn,
                              const std::vector<UnitProperty>& properties, int wakeFd,
                              std::optional<RunUnit>& unit) {
    bus::Result<void> started;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      unit.reset();
      unit.emplace(conn, "hardenix-run-" + std::to_string(nextNumber()) + ".service", wakeFd);
      started = unit->Watch().and_then([&] { return unit->Start(properties); });
      const bool taken =
          !started && started.error().received() && started.error().name() == kUnitExists;
      if (!taken) return started;
    }
    return started;
  }

  static std::string describeEnd(RunUnit& unit, bool& endKnown) {
    bus::Result<UnitEnd> end = unit.Lost().and_then([&] { return unit.End(); });
    if (end) return UnitEndFailure(unit.Name(), *end);
    endKnown = false;
    return protocol::Text(protocol::kScriptLost, unit.Name(), end.error().text());
  }

  UnitStarterOptions options_;
  std::atomic<uint64_t> last_{0};
};

// Whether systemd's manager is on the system bus the daemon serves (a test's private bus, on
// a machine that runs systemd, has none).
bool systemdOnTheSystemBus() {
  proxy::ObjectProxy driver(bus::Connection::System(), "org.freedesktop.DBus",
                            "/org/freedesktop/DBus");
  auto owned = driver.CallMethod<bool>("org.freedesktop.DBus", "NameHasOwner", kSystemd);
  return owned && *owned;
}

}  // namespace

std::vector<UnitProperty> UnitProperties(const ScriptRun& run, int input, int output) {
  using ExecCommand = std::tuple<std::string, std::vector<std::string>, bool>;
  std::vector<std::string> environment;
  std::ranges::copy_if(run.environment, std::back_inserter(environment), passesToUnit);
  return {
      property("Description", std::string("hardenix hardening script")),
      property("ExecStart", std::vector<ExecCommand>{{run.argv.front(), run.argv, false}}),
      property("Type", std::string("oneshot")),
      property("RemainAfterExit", false),
      property("TimeoutStartUSec", UINT64_MAX),
      property("KillMode", std::string("process")),
      property("CollectMode", std::string("inactive-or-failed")),
      property("AddRef", true),
      property("StandardInputFileDescriptor", bus::UnixFd::Dup(input)),
      property("StandardOutputFileDescriptor", bus::UnixFd::Dup(output)),
      property("StandardErrorFileDescriptor", bus::UnixFd::Dup(output)),
      property("UMask", static_cast<uint32_t>(run.umask)),
      property("WorkingDirectory", run.workingDirectory),
      property("Environment", environment),
  };
}

std::string UnitEndFailure(const std::string& unitName, const UnitEnd& end) {
  switch (end.execMainCode) {
    case CLD_EXITED:
      return ExitedFailure(end.execMainStatus);
    case CLD_KILLED:
    case CLD_DUMPED:
      return KilledFailure(end.execMainStatus);
    default:
      return protocol::Text(protocol::kScriptNotStarted, unitName, end.result);
  }
}

std::string UnitObjectPath(const std::string& name) {
  // systemd's escaping: every byte but a letter, or a digit after the first byte, as _XX.
  std::string path = "/org/freedesktop/systemd1/unit/";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool plain = letter || (i > 0 && c >= '0' && c <= '9');
    path += plain ? std::string(1, name[i]) : "_" + hex2(c);
  }
  return path;
}

std::shared_ptr<ScriptStarter> UnitStarter(UnitStarterOptions options) {
  return std::make_shared<Unit>(std::move(options));
}

std::shared_ptr<ScriptStarter> ChooseStarter() {
  if (::sd_booted() <= 0 || !systemdOnTheSystemBus()) return LocalStarter();
  return UnitStarter({.connect = [] { return bus::Connection::OpenSystem({.acceptFds = true}); },
                      .recheck = kSystemRecheck,
                      .journalOutput = true});
}

}  // namespace hardenix::hardening
