// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-emitter: the signal source of the client benchmark, on plain sd-bus with one
// thread. It owns com.velmor.bench.Emitter and serves Emit(u count): it sends `count` Tick
// signals ("tick") from its object and answers the call after the last one, so a client that
// got the answer has been sent every signal. Prints "dbus success" once it owns its name.
#include <systemd/sd-bus.h>

#include <cstdint>

#include "bench/clients/emitter.h"
#include "bench/sd_serve.h"

using namespace hardenix;

namespace {

using namespace bench::emitter;

int emit(sd_bus_message* call, void*, sd_bus_error*) {
  uint32_t count = 0;
  if (int r = sd_bus_message_read(call, "u", &count); r < 0) return r;
  sd_bus* bus = sd_bus_message_get_bus(call);
  for (uint32_t i = 0; i < count; ++i) {
    if (int r = sd_bus_emit_signal(bus, kObjectPath, kInterfaceName, kSignal, "s", kText); r < 0)
      return r;
  }
  return sd_bus_reply_method_return(call, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES(kEmitMethod, "u", SD_BUS_PARAM(count), "", , emit,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES(kSignal, "s", SD_BUS_PARAM(text), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  return bench::ServeOnSdBus("hardenix-bench-emitter", kBusName, kObjectPath, kInterfaceName,
                             kVtable);
}
