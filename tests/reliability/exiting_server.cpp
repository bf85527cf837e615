// SPDX-License-Identifier: LGPL-2.1-or-later
// A bus server that ends the way the daemon does at its idle exit, for the FinishCalls test:
//
//   reliability_exiting_server <bus address> <name> <calls>
//
// It exports Hold (u -> u) at /com/example/Exiting, interface com.example.Exiting, claims
// <name> and prints "ready". Each Hold call waits until <calls> of them are waiting. Then the
// server gives up the name, lets the calls go, waits in FinishCalls and ends at once with
// _exit: no destructor runs and the connection is never closed, so a reply that FinishCalls
// left unwritten is lost. Exit status 0 when FinishCalls reported every reply written;
// otherwise the failed step goes to standard error and the status names it (see Step).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hardenix/bus/connection.h"
#include "hardenix/dbusutil/service.h"
#include "tests/reliability/call_gate.h"

using namespace hardenix;

namespace {

using namespace std::chrono_literals;

constexpr char kPath[] = "/com/example/Exiting";
constexpr char kInterface[] = "com.example.Exiting";
// How long each step may wait for the test's calls or for FinishCalls.
constexpr auto kLimit = 30s;

enum Step {
  kFinished = 0,
  kUsage = 2,
  kConnect = 3,
  kClaim = 4,
  kCallsMissing = 5,
  kRelease = 6,
  kUnfinished = 7,
};

// Ends the process without any teardown, as the daemon's exit does once FinishCalls returned.
[[noreturn]] void End(Step step, const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(nullptr);
  _exit(step);
}

[[noreturn]] void Serve(const std::string& address, const std::string& name, int calls) {
  auto conn = bus::Connection::Open(address);
  if (!conn) End(kConnect, conn.error().text());
  reliability::CallGate gate;
  if (auto done = conn.value()->Export(kPath, kInterface, {{"Hold", gate.HoldMethod()}}); !done) {
    End(kClaim, done.error().text());
  }
  auto service = dbusutil::Service::Create(conn.value());
  if (auto done = service->RequestName(name); !done) End(kClaim, done.error().text());
  std::printf("ready\n");
  std::fflush(stdout);
  if (!gate.WaitForWaiting(calls, kLimit)) End(kCallsMissing, "the calls did not all arrive");
  if (auto done = service->ReleaseName(name); !done) End(kRelease, done.error().text());
  gate.Open();
  if (!conn.value()->FinishCalls(kLimit)) End(kUnfinished, "FinishCalls gave up");
  End(kFinished);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc == 4 ? std::atoi(argv[3]) : 0;
  if (calls <= 0) End(kUsage, "usage: reliability_exiting_server <address> <name> <calls>");
  Serve(argv[1], argv[2], calls);
}
