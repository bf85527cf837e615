// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench: runs the reference server, the sdbus-c++ and GDBus servers (those that
// were built) and the hardening daemon in turn (reference, sdbus-c++, GDBus, daemon, ...) on
// one private dbus-daemon, each in a private mount namespace with the same state and label files,
// loads them with bench/load, and prints every figure with the ratio of each server to the
// reference. Run it through bench/run.sh (see bench/README.md).
//
// Options: --rounds N (5), --seconds S per throughput figure (2), --calls N for the memory
// figure (100000), --held N Enable calls held in the authority (1000). With --callgrind DIR it
// instead runs each server once under callgrind and prints the instructions per call of Status,
// GetLabel and Introspect (--calls N calls each), leaving the dumps in DIR for callgrind_annotate.
// --replies-limit N raises the bus's limit on the replies one connection may await (128 on a
// system bus), which otherwise refuses the daemon's authority checks beyond the 128th.
// --before PATH adds another build of the daemon (a copy of an earlier one, say) to the run,
// under the name of its file, just before the daemon, so that a change is measured before and
// after in the same run; it may be given more than once.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load.h"
#include "bench/options.h"
#include "tests/support/command.h"
#include "tests/support/fake_authority.h"
#include "tests/support/fake_script.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/private_bus.h"

using namespace hardenix;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStateFile[] = "/etc/hardenix/state/Enable";
constexpr char kLabelFile[] = "/etc/hardenix/label/Labels";
constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:removable_t:s0\",2=\"system_u:object_r:removable_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:fixed_disk_device_t:s0\"\n";
constexpr int kHeldConnections = 8;

const bench::CallPlan kStatus{bench::kInterfaceName, "Status", nullptr};
const bench::CallPlan kGetLabel{bench::kInterfaceName, "GetLabel", bench::AppendLabelType1};
const bench::CallPlan kIntrospect{"org.freedesktop.DBus.Introspectable", "Introspect", nullptr};
const bench::CallPlan kEnable{bench::kInterfaceName, "Enable", bench::AppendEnableArgs};

struct Options {
  int rounds = 5;
  int seconds = 2;
  uint64_t calls = 100000;
  int held = 1000;
  std::string callgrind;            // profile into this folder instead of benchmarking
  int repliesLimit = 0;             // the bus's max_replies_per_connection when not 0 (default 128)
  std::vector<std::string> before;  // other builds of the daemon, run before it
};

struct Server {
  std::string label;
  std::string program;
  bool daemon;
};

// The servers of a run, the reference first and the daemon last.
std::vector<Server> Servers(const Options& options) {
  std::vector<Server> servers{{"reference", HARDENIX_REFERENCE_PATH, false}};
#ifdef HARDENIX_SDBUSCPP_PATH
  servers.push_back({"sdbus-c++", HARDENIX_SDBUSCPP_PATH, false});
#endif
#ifdef HARDENIX_GDBUS_PATH
  servers.push_back({"GDBus", HARDENIX_GDBUS_PATH, false});
#endif
  for (const std::string& path : options.before)
    servers.push_back({path.substr(path.rfind('/') + 1), path, true});
  servers.push_back({"daemon", HARDENIX_DAEMON_PATH, true});
  return servers;
}

// One value of /proc/<pid>/status ("VmRSS" in KiB, "Threads"), or -1.
double procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::atof(line.c_str() + key.size() + 1);
  }
  return -1;
}

// CPU time (user and system, all threads) that process `pid` has used, in microseconds, or -1.
double cpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t nameEnd = line.rfind(')');  // the command name may hold spaces
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(line.substr(nameEnd + 1));
  std::string skipped;
  for (int field = 3; field < 14; ++field) fields >> skipped;  // state .. cmajflt
  unsigned long long userTicks = 0, systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return -1;
  return double(userTicks + systemTicks) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Figures of one server in one round, in the order they were taken.
class Figures {
 public:
  void Set(const std::string& name, double value) {
    if (!values_.count(name)) order_.push_back(name);
    values_[name] = value;
  }
  const std::vector<std::string>& Order() const { return order_; }
  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  double Get(const std::string& name) const { return values_.at(name); }

 private:
  std::vector<std::string> order_;
  std::map<std::string, double> values_;
};

class Bench {
 public:
  explicit Bench(Options options) : options_(options) {}
  int Run();

 private:
  Figures Measure(const Server& server);
  int Profile();
  void Profile(const Server& server);
  void CountInstructions(const Server& server, const bench::CallPlan& call, pid_t pid);
  bool Start(const Server& server, std::vector<std::string> argv, Figures& f);
  void Stop();
  void CheckAnswers(const Server& server);
  void Load(const std::string& name, const bench::CallPlan& call, int clients, Figures& f);
  void Held(Figures& f);
  void Settle(bench::HeldCalls& held);
  void Print(const std::vector<std::vector<Figures>>& rounds) const;

  support::PrivateBus::Options BusOptions();

  Options options_;
  support::TempDir config_{"hardenix-bench-"};
  std::unique_ptr<support::PrivateBus> bus_;
  support::Sandbox box_;
  support::FakeScript script_;
  std::unique_ptr<support::FakeAuthority> authority_;
  std::unique_ptr<support::Process> server_;
  uint64_t errors_ = 0;
  int dumps_ = 0;
  std::map<std::string, std::string> answers_;  // the first server's answer per member
  const std::vector<Server> servers_ = Servers(options_);
};

int Bench::Run() {
  if (const std::string& why = support::Sandbox::UnsupportedReason(); !why.empty()) {
    std::fprintf(stderr, "hardenix-bench: needs a private mount namespace: %s\n", why.c_str());
    return 2;
  }
  bus_ = support::PrivateBus::Start(BusOptions());
  box_.PutFile(kStateFile, "close");
  box_.PutFile(kLabelFile, kLabels);
  script_.InstallIn(box_);
  if (!options_.callgrind.empty()) return Profile();
  std::vector<std::vector<Figures>> rounds(servers_.size());  // per server, per round
  for (int round = 1; round <= options_.rounds; ++round) {
    std::printf("round %d of %d:", round, options_.rounds);
    for (size_t i = 0; i < servers_.size(); ++i) {
      std::printf(" %s ...", servers_[i].label.c_str());
      std::fflush(stdout);
      rounds[i].push_back(Measure(servers_[i]));
    }
    std::printf(" done\n");
  }
  Print(rounds);
  return 0;
}

support::PrivateBus::Options Bench::BusOptions() {
  support::PrivateBus::Options bus;
  if (options_.repliesLimit == 0) return bus;
  const std::string file = config_ / "limits.conf";
  support::WriteFile(file, "<busconfig><limit name=\"max_replies_per_connection\">" +
                               std::to_string(options_.repliesLimit) + "</limit></busconfig>\n");
  bus.includeFiles.push_back(file);
  return bus;
}

Figures Bench::Measure(const Server& server) {
  Figures f;
  if (server.daemon) {
    authority_ = support::FakeAuthority::Start(*bus_);
    authority_->SetDelay(std::chrono::hours(1));
  }
  errors_ = 0;
  if (Start(server, {server.program}, f)) {
    CheckAnswers(server);
    bench::LoadResult warm = bench::RunLoad(
        bus_->Address(), kStatus, {.clients = 8, .duration = {}, .count = options_.calls});
    errors_ += warm.errors;
    f.Set("RSS after calls (KiB)", procStatus(server_->Pid(), "VmRSS"));
    f.Set("RSS growth (KiB)", f.Get("RSS after calls (KiB)") - f.Get("idle RSS (KiB)"));
    Load("Status", kStatus, 1, f);
    Load("Status", kStatus, 8, f);
    Load("GetLabel", kGetLabel, 1, f);
    Load("GetLabel", kGetLabel, 8, f);
    Load("Introspect", kIntrospect, 1, f);
    f.Set("error replies", errors_);
    if (server.daemon) Held(f);
  }
  Stop();
  authority_.reset();
  return f;
}

// Starts the server and takes the start-up figures; false when it did not come up.
bool Bench::Start(const Server& server, std::vector<std::string> argv, Figures& f) {
  const auto start = Clock::now();
  server_ = box_.Run(std::move(argv), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address()});
  if (!server_->WaitForLine("dbus success", 120s)) {
    std::fprintf(stderr, "%s did not start: %s\n", server.label.c_str(), server_->Stderr().c_str());
    return false;
  }
  f.Set("exec to dbus success (ms)",
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (!bus_->WaitForName(bench::kBusName, 10s)) return false;
  std::this_thread::sleep_for(500ms);
  f.Set("idle RSS (KiB)", procStatus(server_->Pid(), "VmRSS"));
  f.Set("idle threads", procStatus(server_->Pid(), "Threads"));
  return true;
}

int Bench::Profile() {
  for (const Server& server : servers_) Profile(server);
  return 0;
}

// Runs the server under callgrind and counts the instructions of each kind of call.
void Bench::Profile(const Server& server) {
  Figures f;
  dumps_ = 0;
  const std::string out = options_.callgrind + "/" + server.label + ".out";
  if (Start(
          server,
          {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, server.program},
          f)) {
    for (const bench::CallPlan* call : {&kStatus, &kGetLabel, &kIntrospect})
      CountInstructions(server, *call, server_->Pid());
  }
  Stop();
}

// The instructions the server ran per call, from a callgrind dump of exactly those calls.
void Bench::CountInstructions(const Server& server, const bench::CallPlan& call, pid_t pid) {
  (void)bench::RunLoad(bus_->Address(), kIntrospect, {.clients = 1, .duration = {}, .count = 1});
  (void)bench::RunLoad(bus_->Address(), call, {.clients = 1, .duration = {}, .count = 200});
  support::RunCommand({"callgrind_control", "-z", std::to_string(pid)});
  bench::LoadResult r = bench::RunLoad(bus_->Address(), call,
                                       {.clients = 1, .duration = {}, .count = options_.calls});
  support::CommandResult dump =
      support::RunCommand({"callgrind_control", "-d", std::to_string(pid)});
  const std::string file =
      options_.callgrind + "/" + server.label + ".out." + std::to_string(++dumps_);
  std::ifstream in(file);
  double total = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      total = std::atof(line.c_str() + line.find(':') + 1);
  }
  std::printf("callgrind %-9s %-10s %10.0f instructions per call (%llu calls, %llu errors; %s)\n",
              server.label.c_str(), call.member.c_str(), r.calls ? total / r.calls : 0,
              static_cast<unsigned long long>(r.calls), static_cast<unsigned long long>(r.errors),
              file.c_str());
  if (total < 0) std::fprintf(stderr, "no dump: %s%s\n", dump.output.c_str(), dump.errors.c_str());
}

// Both servers must give the same answers, or the comparison means nothing: says so when not.
void Bench::CheckAnswers(const Server& server) {
  for (const bench::CallPlan* call : {&kStatus, &kGetLabel}) {
    const std::string text = bench::CallText(bus_->Address(), *call);
    auto [first, inserted] = answers_.emplace(call->member, text);
    if (!inserted && first->second != text)
      std::printf("(%s answers %s with \"%s\", not \"%s\") ", server.label.c_str(),
                  call->member.c_str(), text.c_str(), first->second.c_str());
  }
}

void Bench::Stop() {
  server_.reset();  // SIGKILL and reap
  support::PollUntil(10s, [&] { return !bus_->HasOwner(bench::kBusName); });
}

// One throughput figure. An untimed Introspect call first counts as activity for the daemon's
// idle check, so the daemon never quits in the middle of a round; the reference gets it too.
void Bench::Load(const std::string& name, const bench::CallPlan& call, int clients, Figures& f) {
  (void)bench::RunLoad(bus_->Address(), kIntrospect, {.clients = 1, .duration = {}, .count = 1});
  const double cpuBefore = cpuMicros(server_->Pid());
  bench::LoadResult r = bench::RunLoad(bus_->Address(), call,
                                       {.clients = clients, .duration = options_.seconds * 1s});
  const double cpuUsed = cpuMicros(server_->Pid()) - cpuBefore;
  const std::string tag = name + " " + std::to_string(clients) + "c";
  f.Set(tag + " calls/s", r.CallsPerSecond());
  // The server's own CPU, kernel time included (thread hand-overs), per answered call.
  if (r.calls > 0) f.Set(tag + " CPU/call (us)", cpuUsed / double(r.calls));
  f.Set(tag + " p50 (us)", r.p50Us);
  f.Set(tag + " p99 (us)", r.p99Us);
  errors_ += r.errors;
  if (r.errors > 0) std::fprintf(stderr, "%s: %s\n", tag.c_str(), r.firstError.c_str());
}

// Enable calls held in an authority that does not answer: memory, threads and Status latency.
void Bench::Held(Figures& f) {
  (void)bench::RunLoad(bus_->Address(), kIntrospect, {.clients = 1, .duration = {}, .count = 1});
  auto held = bench::HeldCalls::Send(bus_->Address(), kEnable, options_.held, kHeldConnections);
  Settle(*held);
  const pid_t pid = server_->Pid();
  f.Set("held: Enable sent", held->Sent());
  f.Set("held: answered early", held->Answered());
  if (held->Errors() > 0)
    std::printf("(%d Enable answered early with errors, first: %s) ", held->Errors(),
                held->FirstError().c_str());
  f.Set("held: in the authority", authority_->Requests().size());
  f.Set("held: RSS (KiB)", procStatus(pid, "VmRSS"));
  f.Set("held: threads", procStatus(pid, "Threads"));
  bench::LoadResult r =
      bench::RunLoad(bus_->Address(), kStatus, {.clients = 1, .duration = options_.seconds * 1s});
  f.Set("held: Status 1c p99 (us)", r.p99Us);
  f.Set("held: Status p99 / unloaded", r.p99Us / f.Get("Status 1c p99 (us)"));
  f.Set("held: Status errors", r.errors);
  if (r.errors > 0) std::printf("(Status while held: %s) ", r.firstError.c_str());
}

// Waits until the held calls have gone as far as they go: the authority's request count and
// the daemon's thread count unchanged for a second (at most 30 s).
void Bench::Settle(bench::HeldCalls& held) {
  size_t requests = SIZE_MAX;
  double threads = -2;
  int stable = 0;
  for (auto end = Clock::now() + 30s; Clock::now() < end && stable < 4;) {
    std::this_thread::sleep_for(250ms);
    (void)held.Answered();
    const size_t r = authority_->Requests().size();
    const double t = procStatus(server_->Pid(), "Threads");
    stable = (r == requests && t == threads) ? stable + 1 : 0;
    requests = r;
    threads = t;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::vector<double> column(const std::vector<Figures>& rounds, const std::string& name) {
  std::vector<double> v;
  for (const Figures& f : rounds) {
    if (f.Has(name)) v.push_back(f.Get(name));
  }
  return v;
}

// One line per figure: each server's median over the rounds; for each server but the
// reference, the ratio of its median to the reference's and the median of its per-round
// ratios; then the daemon's per-round ratios.
void Bench::Print(const std::vector<std::vector<Figures>>& rounds) const {
  std::printf("\n%-30s", "figure (median of rounds)");
  for (const Server& server : servers_) std::printf(" %10s", server.label.c_str());
  for (size_t i = 1; i < servers_.size(); ++i) {
    const std::string head = servers_[i].label + "/ref";
    std::printf(" %14s %7s", head.c_str(), "median");
  }
  std::printf("   daemon/ref per round\n");
  std::vector<std::string> names;
  for (const auto& serverRounds : rounds) {
    for (const Figures& f : serverRounds) {
      for (const std::string& n : f.Order()) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      }
    }
  }
  for (const std::string& name : names) {
    std::printf("%-30s", name.c_str());
    std::vector<std::vector<double>> values;
    for (const auto& serverRounds : rounds) {
      values.push_back(column(serverRounds, name));
      if (values.back().empty()) {
        std::printf(" %10s", "-");
      } else {
        std::printf(" %10.1f", median(values.back()));
      }
    }
    std::vector<double> ratios;
    for (size_t i = 1; i < values.size(); ++i) {
      const std::vector<double>& r = values[0];
      const std::vector<double>& v = values[i];
      ratios.clear();
      for (size_t k = 0; k < r.size() && k < v.size(); ++k)
        ratios.push_back(r[k] != 0 ? v[k] / r[k] : 0);
      if (ratios.empty()) {
        std::printf(" %14s %7s", "-", "-");
        continue;
      }
      const double rm = median(r), vm = median(v);
      std::printf(" %14.3f %7.3f", rm != 0 ? vm / rm : 0, median(ratios));
    }
    std::printf("  ");
    for (double ratio : ratios) std::printf(" %.3f", ratio);  // the last server's: the daemon's
    std::printf("\n");
  }
}

bool parse(int argc, char** argv, Options& o) {
  return bench::ParseOptions(argc, argv,
                             {{"--rounds", &o.rounds},
                              {"--seconds", &o.seconds},
                              {"--calls", &o.calls},
                              {"--held", &o.held},
                              {"--replies-limit", &o.repliesLimit},
                              {"--callgrind", &o.callgrind},
                              {"--before", &o.before}});
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds N] [--seconds S] [--calls N] [--held N] [--callgrind DIR] "
                 "[--replies-limit N] [--before PATH]\n",
                 argv[0]);
    return 2;
  }
  return Bench(options).Run();
}
