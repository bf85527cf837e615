// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-client-sdbus: the benchmark's client on bare sd-bus, the yardstick of the
// other clients (work.h says what it does). Calls go through sd_bus_call_method; signals come
// through sd_bus_match_signal and the sd_bus_process / sd_bus_wait loop, which also gets the
// answer to Emit, sent without waiting: a synchronous call would hold every signal that
// arrives before its answer in sd-bus's read queue, whose every pop then moves the rest.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/clients/emitter.h"
#include "bench/clients/work.h"
#include "protocol/bus_names.h"

using namespace hardenix;

namespace {

struct Received {
  uint32_t count = 0;
  std::string last;
  int answered = 0;  // 1 when Emit returned, the negative errno of its error
};

int fail(const char* step, int r) {
  std::fprintf(stderr, "hardenix-bench-client-sdbus: %s: %s\n", step, std::strerror(-r));
  return 1;
}

int calls(sd_bus* bus, uint32_t count) {
  std::string status;
  for (uint32_t i = 0; i < count; ++i) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, protocol::kBusName, protocol::kObjectPath,
                               protocol::kInterfaceName, "Status", &error, &reply, "");
    sd_bus_error_free(&error);
    const char* text = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &text);
    if (r >= 0) status = text;
    sd_bus_message_unref(reply);
    if (r < 0) return fail("Status", r);
  }
  return bench::ReportClientWork(count, status);
}

int onTick(sd_bus_message* signal, void* userdata, sd_bus_error*) {
  auto* received = static_cast<Received*>(userdata);
  const char* text = nullptr;
  if (int r = sd_bus_message_read(signal, "s", &text); r < 0) return r;
  received->last = text;
  ++received->count;
  return 0;
}

int onEmitted(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  static_cast<Received*>(userdata)->answered = error ? -sd_bus_error_get_errno(error) : 1;
  return 0;
}

int signals(sd_bus* bus, uint32_t count) {
  using namespace bench::emitter;
  Received received;
  if (int r = sd_bus_match_signal(bus, nullptr, kBusName, kObjectPath, kInterfaceName, kSignal,
                                  onTick, &received);
      r < 0)
    return fail("match", r);
  int r = sd_bus_call_method_async(bus, nullptr, kBusName, kObjectPath, kInterfaceName, kEmitMethod,
                                   onEmitted, &received, "u", count);
  if (r < 0) return fail("Emit", r);
  while (received.count < count || received.answered == 0) {
    if (received.answered < 0) return fail("Emit", received.answered);
    if (r = sd_bus_process(bus, nullptr); r < 0) return fail("process", r);
    if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0) return fail("wait", r);
  }
  return bench::ReportClientWork(received.count, received.last);
}

}  // namespace

int main(int argc, char** argv) {
  auto work = bench::ParseClientWork(argc, argv);
  if (!work) return bench::ClientUsage(argv[0]);
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return fail("connect", r);
  int status = work->signals ? signals(bus, work->count) : calls(bus, work->count);
  sd_bus_flush_close_unref(bus);
  return status;
}
