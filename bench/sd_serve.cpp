// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bench/sd_serve.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hardenix::bench {

// Runs a blocking server loop on one system bus connection. It exports the object before claiming
// the name, so a caller that finds the name also finds the object. sd-bus reports failure as a
// negative errno, which the lambda negates for strerror.
int ServeOnSdBus(const char* program, const char* busName, const char* path,
                 const char* interfaceName, const sd_bus_vtable* vtable) {
  auto fail = [program](const char* step, int r) {
    std::fprintf(stderr, "%s: %s: %s\n", program, step, std::strerror(-r));
    return 2;
  };
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) return fail("connect", r);
  if (int r = sd_bus_add_object_vtable(bus, nullptr, path, interfaceName, vtable, nullptr); r < 0)
    return fail("export", r);
  if (int r = sd_bus_request_name(bus, busName, 0); r < 0) return fail("request name", r);
  std::printf("dbus success\n");
  // A piped stdout is block-buffered, so without the flush a waiting parent would not see the
  // line.
  std::fflush(stdout);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    // A positive result means something was handled and more may be queued, so waiting starts only
    // at 0.
    if (r > 0) continue;
    if (r = sd_bus_wait(bus, UINT64_MAX); r < 0 && r != -EINTR) return fail("wait", r);
  }
}

}  // namespace hardenix::bench
