// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-clients: what the client side of each library costs. One private dbus-daemon,
// the reference server (hardenix-bench-reference, in a private mount namespace with a state
// file, as hardenix-bench runs it) and the signal emitter (hardenix-bench-emitter); then each
// client program (bare sd-bus, sdbus-c++ when built, hardenix) runs its work (work.h) with a
// count and with none, in turn, round after round. The client's CPU time (user and system,
// all its threads, from wait4) of the run with none is taken from the run with the count, so
// start-up and shut-down cancel out. The same difference of the instructions the whole process
// ran, under callgrind, gives a repeatable figure. Prints each figure per client (medians of
// the rounds) and its ratio to bare sd-bus.
//
// Options: --rounds R (5), --calls N Status calls (20000), --signals M Tick signals (20000),
// --callgrind-count K calls and signals under callgrind (2000; 0: no callgrind runs),
// --callgrind-dir DIR keeps the dumps there (CLIENT.KIND.COUNT.out) for callgrind_annotate,
// --client LABEL=PROGRAM runs one more client program (say, an older build of a client) beside
// the others, and may be given more than once.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/clients/emitter.h"
#include "bench/options.h"
#include "protocol/bus_names.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using namespace hardenix;

namespace {

using namespace std::chrono_literals;

struct Client {
  std::string label;
  std::string program;
};

struct Options {
  int rounds = 5;
  uint32_t calls = 20000;
  uint32_t signals = 20000;
  uint32_t callgrindCount = 2000;
  std::string callgrindDir;  // where the dumps stay; a temporary folder when empty
  std::vector<Client> more;  // further clients, e.g. an older build of one
};

// The clients of a run, bare sd-bus (the yardstick) first.
std::vector<Client> Clients(const std::vector<Client>& more) {
  std::vector<Client> clients{{"sd-bus", HARDENIX_CLIENT_SDBUS_PATH}};
#ifdef HARDENIX_CLIENT_SDBUSCPP_PATH
  clients.push_back({"sdbus-c++", HARDENIX_CLIENT_SDBUSCPP_PATH});
#endif
  clients.push_back({"hardenix", HARDENIX_CLIENT_HARDENIX_PATH});
  clients.insert(clients.end(), more.begin(), more.end());
  return clients;
}

// One kind of work: its name on the client's command line, its count, and what the client
// must print when it did it right.
struct Part {
  std::string kind;  // "calls" or "signals"
  std::string unit;  // "call" or "signal"
  uint32_t count;
  std::string last;  // the last text the client got
};

struct Ran {
  bool ok = false;
  double cpuMicros = 0;  // user + system of every thread
  std::string output;
};

// Runs argv with DBUS_SYSTEM_BUS_ADDRESS set, collects its standard output and its CPU time.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& address) {
  std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + address};
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) != 0) env.push_back(*e);
  }
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args), envp = pointers(env);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  Ran ran;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, n);
  close(out[0]);
  if (spawned != 0) return ran;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return ran;
  auto micros = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  ran.cpuMicros = micros(usage.ru_utime) + micros(usage.ru_stime);
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class ClientBench {
 public:
  explicit ClientBench(Options options) : options_(options) {}
  int Run();

 private:
  bool StartServers();
  // The client's CPU per item of `part`, from one run with the count and one without.
  std::optional<double> CpuPerItem(const Client& client, const Part& part);
  // The instructions per item of `part`, from the same two runs under callgrind.
  std::optional<double> InstructionsPerItem(const Client& client, Part part);
  // Runs the client once; its output is checked against what the part must print.
  std::optional<Ran> RunClient(const Client& client, const Part& part, uint32_t count,
                               std::vector<std::string> prefix = {});
  std::optional<double> Instructions(const Client& client, const Part& part, uint32_t count);
  void Print() const;

  Options options_;
  const std::vector<Client> clients_ = Clients(options_.more);
  const std::vector<Part> parts_{{"calls", "call", options_.calls, "close"},
                                 {"signals", "signal", options_.signals, "tick"}};
  support::TempDir temp_{"hardenix-bench-clients-"};
  const std::string dumps_ = options_.callgrindDir.empty() ? temp_.Path() : options_.callgrindDir;
  std::unique_ptr<support::PrivateBus> bus_;
  support::Sandbox box_;
  std::unique_ptr<support::Process> server_, emitter_;
  // figure -> client label -> the values of the rounds
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
  std::vector<std::string> order_;  // figures in the order they were first taken

  void Add(const std::string& figure, const Client& client, std::optional<double> value) {
    if (!figures_.count(figure)) order_.push_back(figure);
    if (value) figures_[figure][client.label].push_back(*value);
  }
};

int ClientBench::Run() {
  if (const std::string& why = support::Sandbox::UnsupportedReason(); !why.empty()) {
    std::fprintf(stderr, "hardenix-bench-clients: needs a private mount namespace: %s\n",
                 why.c_str());
    return 2;
  }
  if (!StartServers()) return 1;
  for (int round = 1; round <= options_.rounds; ++round) {
    std::printf("round %d of %d:", round, options_.rounds);
    for (const Client& client : clients_) {
      std::printf(" %s ...", client.label.c_str());
      std::fflush(stdout);
      for (const Part& part : parts_) {
        Add("CPU per " + part.unit + " (us)", client, CpuPerItem(client, part));
        auto startup = RunClient(client, part, 0);
        Add("CPU of a run of none, " + part.kind + " (us)", client,
            startup ? std::optional(startup->cpuMicros) : std::nullopt);
      }
    }
    std::printf(" done\n");
  }
  if (options_.callgrindCount > 0) {
    std::printf("callgrind:");
    for (const Client& client : clients_) {
      std::printf(" %s ...", client.label.c_str());
      std::fflush(stdout);
      for (const Part& part : parts_)
        Add("instructions per " + part.unit, client, InstructionsPerItem(client, part));
      Add("instructions of a run of none", client, Instructions(client, parts_[0], 0));
    }
    std::printf(" done\n");
  }
  Print();
  return 0;
}

bool ClientBench::StartServers() {
  bus_ = support::PrivateBus::Start();
  box_.PutFile("/etc/hardenix/state/Enable", "close");
  const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->Address()};
  server_ = box_.Run({HARDENIX_REFERENCE_PATH}, env);
  emitter_ = box_.Run({HARDENIX_EMITTER_PATH}, env);
  for (auto* process : {server_.get(), emitter_.get()}) {
    if (!process->WaitForLine("dbus success", 60s)) {
      std::fprintf(stderr, "a server did not start: %s\n", process->Stderr().c_str());
      return false;
    }
  }
  return bus_->WaitForName(protocol::kBusName, 10s) &&
         bus_->WaitForName(bench::emitter::kBusName, 10s);
}

std::optional<Ran> ClientBench::RunClient(const Client& client, const Part& part, uint32_t count,
                                          std::vector<std::string> prefix) {
  prefix.insert(prefix.end(), {client.program, part.kind, std::to_string(count)});
  Ran ran = RunProgram(prefix, bus_->Address());
  const std::string want = std::to_string(count) + " " + (count ? part.last : "-") + "\n";
  if (ran.ok && ran.output == want) return ran;
  std::fprintf(stderr, "\n%s %s %u: %s, printed \"%s\", want \"%s\"\n", client.label.c_str(),
               part.kind.c_str(), count, ran.ok ? "ended well" : "failed", ran.output.c_str(),
               want.c_str());
  return std::nullopt;
}

std::optional<double> ClientBench::CpuPerItem(const Client& client, const Part& part) {
  auto with = RunClient(client, part, part.count);
  auto without = RunClient(client, part, 0);
  if (!with || !without || part.count == 0) return std::nullopt;
  return (with->cpuMicros - without->cpuMicros) / part.count;
}

std::optional<double> ClientBench::InstructionsPerItem(const Client& client, Part part) {
  part.count = options_.callgrindCount;
  auto with = Instructions(client, part, part.count);
  auto without = Instructions(client, part, 0);
  if (!with || !without) return std::nullopt;
  return (*with - *without) / part.count;
}

// The instructions of every thread of one run of the client under callgrind.
std::optional<double> ClientBench::Instructions(const Client& client, const Part& part,
                                                uint32_t count) {
  const std::string file =
      dumps_ + "/" + client.label + "." + part.kind + "." + std::to_string(count) + ".out";
  if (!RunClient(client, part, count,
                 {"/usr/bin/valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + file}))
    return std::nullopt;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
      return std::atof(line.c_str() + line.find(':') + 1);
  }
  return std::nullopt;
}

// Per figure: each client's median over the rounds, then each client's ratio to bare sd-bus.
void ClientBench::Print() const {
  std::printf("\n%-36s", "figure (median of rounds)");
  for (const Client& client : clients_) std::printf(" %11s", client.label.c_str());
  for (size_t i = 1; i < clients_.size(); ++i)
    std::printf(" %18s", (clients_[i].label + "/sd-bus").c_str());
  std::printf("\n");
  for (const std::string& figure : order_) {
    std::printf("%-36s", figure.c_str());
    std::vector<double> medians;
    for (const Client& client : clients_) {
      const auto& byClient = figures_.at(figure);
      auto values = byClient.find(client.label);
      medians.push_back(values == byClient.end() ? 0 : Median(values->second));
      std::printf(" %11.2f", medians.back());
    }
    for (size_t i = 1; i < medians.size(); ++i)
      std::printf(" %18.2f", medians[0] != 0 ? medians[i] / medians[0] : 0);
    std::printf("\n");
  }
}

bool Parse(int argc, char** argv, Options& o) {
  std::vector<std::string> labelled;  // LABEL=PROGRAM
  if (!bench::ParseOptions(argc, argv,
                           {{"--rounds", &o.rounds},
                            {"--calls", &o.calls},
                            {"--signals", &o.signals},
                            {"--callgrind-count", &o.callgrindCount, true},
                            {"--callgrind-dir", &o.callgrindDir},
                            {"--client", &labelled}}))
    return false;
  for (const std::string& client : labelled) {
    const size_t equals = client.find('=');
    if (equals == 0 || equals == std::string::npos) return false;
    o.more.push_back({client.substr(0, equals), client.substr(equals + 1)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds R] [--calls N] [--signals M] [--callgrind-count K] "
                 "[--callgrind-dir DIR] [--client LABEL=PROGRAM]...\n",
                 argv[0]);
    return 2;
  }
  return ClientBench(options).Run();
}
