// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-client-hardenix: the benchmark's client on the hardenix proxy layer (work.h
// says what it does): an ObjectProxy on the process's system-bus connection, calls in one
// statement with CallMethod, signals through a SignalLoop attached to the proxy.
#include <hardenix/proxy/object.h>
#include <hardenix/proxy/rule_counter.h>
#include <hardenix/proxy/signal_loop.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "bench/clients/emitter.h"
#include "bench/clients/work.h"
#include "protocol/bus_names.h"

using namespace hardenix;

namespace {

int fail(const char* step, const bus::Error& err) {
  std::fprintf(stderr, "hardenix-bench-client-hardenix: %s: %s\n", step, err.text().c_str());
  return 1;
}

int calls(uint32_t count) {
  proxy::ObjectProxy server(bus::Connection::System(), protocol::kBusName, protocol::kObjectPath);
  std::string status;
  for (uint32_t i = 0; i < count; ++i) {
    auto answer = server.CallMethod<std::string>(protocol::kInterfaceName, "Status");
    if (!answer) return fail("Status", answer.error());
    status = std::move(*answer);
  }
  return bench::ReportClientWork(count, status);
}

int signals(uint32_t count) {
  using namespace bench::emitter;
  auto conn = bus::Connection::System();
  if (!conn) return fail("connect", conn.error());
  std::mutex mu;
  std::condition_variable arrived;
  uint32_t received = 0;
  std::string last;
  // The loop's queue holds every signal, so none is dropped while the handler runs behind.
  auto loop = std::make_shared<proxy::SignalLoop>(*conn, count + 1);
  loop->Start();
  proxy::ObjectProxy emitter(*conn, kBusName, kObjectPath);
  emitter.AttachSignalLoop(loop, true);
  const std::string member = std::string(kInterfaceName) + "." + kSignal;
  auto subscribed =
      emitter.ConnectSignal(proxy::MatchRuleSignal(kInterfaceName, kSignal, kObjectPath, kBusName),
                            {"", kObjectPath, member}, [&](const bus::Message& signal) {
                              std::string text;
                              if (!proxy::Store(signal.body, text)) return;
                              std::lock_guard lock(mu);
                              last = std::move(text);
                              if (++received == count) arrived.notify_one();
                            });
  if (!subscribed) return fail("subscribe", subscribed.error());
  if (auto emitted = emitter.CallMethod(kInterfaceName, kEmitMethod, count); !emitted) {
    return fail("Emit", emitted.error());
  }
  std::unique_lock lock(mu);
  arrived.wait(lock, [&] { return received >= count; });
  lock.unlock();
  emitter.RemoveAllHandlers();
  loop->Stop();
  return bench::ReportClientWork(received, last);
}

}  // namespace

int main(int argc, char** argv) {
  auto work = bench::ParseClientWork(argc, argv);
  if (!work) return bench::ClientUsage(argv[0]);
  return work->signals ? signals(work->count) : calls(work->count);
}
