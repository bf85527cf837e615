// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-client-sdbuscpp: the benchmark's client on sdbus-c++ 1.2 (work.h says what it
// does), written as its users commonly write one: a proxy made with createProxy (its own
// connection and event-loop thread), calls through callMethod(...).storeResultsTo, signals
// through uponSignal(...).call with a typed handler. Built only when the library is installed.
#include <sdbus-c++/sdbus-c++.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "bench/clients/emitter.h"
#include "bench/clients/work.h"
#include "protocol/bus_names.h"

using namespace hardenix;

namespace {

int calls(uint32_t count) {
  auto proxy = sdbus::createProxy(protocol::kBusName, protocol::kObjectPath);
  std::string status;
  for (uint32_t i = 0; i < count; ++i)
    proxy->callMethod("Status").onInterface(protocol::kInterfaceName).storeResultsTo(status);
  return bench::ReportClientWork(count, status);
}

int signals(uint32_t count) {
  using namespace bench::emitter;
  std::mutex mu;
  std::condition_variable arrived;
  uint32_t received = 0;
  std::string last;
  auto proxy = sdbus::createProxy(kBusName, kObjectPath);
  proxy->uponSignal(kSignal).onInterface(kInterfaceName).call([&](const std::string& text) {
    std::lock_guard lock(mu);
    last = text;
    if (++received == count) arrived.notify_one();
  });
  proxy->finishRegistration();
  proxy->callMethod(kEmitMethod).onInterface(kInterfaceName).withArguments(count);
  std::unique_lock lock(mu);
  arrived.wait(lock, [&] { return received >= count; });
  return bench::ReportClientWork(received, last);
}

}  // namespace

int main(int argc, char** argv) try {
  auto work = bench::ParseClientWork(argc, argv);
  if (!work) return bench::ClientUsage(argv[0]);
  return work->signals ? signals(work->count) : calls(work->count);
} catch (const std::exception& e) {
  std::fprintf(stderr, "hardenix-bench-client-sdbuscpp: %s\n", e.what());
  return 1;
}
