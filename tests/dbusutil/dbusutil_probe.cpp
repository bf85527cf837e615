// SPDX-License-Identifier: LGPL-2.1-or-later
// A small program that the framework's tests run as a child process, to see what the debug
// logger and the auto-quit write when the environment is set before the process starts.
//
//   dbusutil_probe log
//     sets DEBUG_DBUSUTIL=1 (too late to matter), writes one debug line, prints its line number
//   dbusutil_probe autoquit <interval ms> <introspect 0|1> <refusals>
//     a service on the system bus (DBUS_SYSTEM_BUS_ADDRESS) with one object; optionally calls
//     Introspect on it first; waits with the given interval and a predicate that refuses
//     <refusals> times, printing "predicate N" per call and "done" when Wait returns. With an
//     interval of 0 a helper thread prints "quitting" and calls Quit until Wait returns.
//   dbusutil_probe serve <system|session> <name>
//     serves /probe with test.Probe.Double(int32 n) -> 2n on that bus under <name>, until killed;
//     prints the error and ends with 2 when serving fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "dbusutil/dbusutil.h"
#include "hardenix/dbusutil/exported.h"
#include "hardenix/dbusutil/service.h"

using namespace hardenix;

namespace {

class Probe : public dbusutil::Implementer {
 public:
  std::string GetInterfaceName() const override { return "test.Probe"; }
  const dbusutil::TypeInfo& Describe() const override {
    static const dbusutil::TypeInfo info = dbusutil::TypeInfo::Of<Probe>();
    return info;
  }
};

int logMode() {
  setenv("DEBUG_DBUSUTIL", "1", 1);
  int line = __LINE__ + 1;
  DBUSUTIL_DEBUG("probe %d", 7);
  std::printf("%d\n", line);
  return 0;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "probe: %s\n", what.c_str());
  return 2;
}

int autoquitMode(int intervalMs, bool introspect, int refusals) {
  auto service = dbusutil::Service::ConnectSystem();
  if (!service) return fail(service.error().text());
  Probe probe;
  if (auto done = (*service)->Export("/probe", {&probe}); !done) return fail(done.error().text());
  if (introspect) {
    auto caller = bus::Connection::Open(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
    if (!caller) return fail(caller.error().text());
    auto r = (*caller)->Call({(*service)->Conn().UniqueName(),
                              "/probe",
                              "org.freedesktop.DBus.Introspectable",
                              "Introspect",
                              {}});
    if (!r) return fail(r.error().text());
  }
  int calls = 0;
  (*service)->SetAutoQuitHandler(std::chrono::milliseconds(intervalMs), [&] {
    std::printf("predicate %d\n", ++calls);
    std::fflush(stdout);
    return calls > refusals;
  });
  std::atomic<bool> done{false};
  std::thread quitter;
  if (intervalMs == 0) {
    quitter = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::printf("quitting\n");
      std::fflush(stdout);
      while (!done) {
        (*service)->Quit();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  (*service)->Wait();
  std::printf("done\n");
  std::fflush(stdout);
  done = true;
  if (quitter.joinable()) quitter.join();
  return 0;
}

int serveMode(const std::string& bus, const std::string& name) {
  dbusutil::ExportedObject probe("/probe", "test.Probe");
  probe.Method(
      "Double", [](int32_t n) { return 2 * n; }, dbusutil::In{"n"}, dbusutil::Out{"doubled"});
  bus::Result<void> served = bus == "session" ? dbusutil::ServeOnSessionBus(name, probe)
                                              : dbusutil::ServeOnSystemBus(name, probe);
  return served ? 0 : fail(served.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "log") == 0) return logMode();
  if (argc == 5 && std::strcmp(argv[1], "autoquit") == 0) {
    return autoquitMode(std::atoi(argv[2]), std::atoi(argv[3]) != 0, std::atoi(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serveMode(argv[2], argv[3]);
  return fail(
      "usage: dbusutil_probe log | autoquit <ms> <introspect> <refusals> | serve <bus> <name>");
}
