// SPDX-License-Identifier: LGPL-2.1-or-later
// The Counter service: one method (Increment), one signal (Incremented) and one read-only
// property (Value) on /org/example/Counter, under the bus name org.example.Counter.
#include <hardenix/dbusutil/exported.h>

#include <atomic>
#include <iostream>

using namespace hardenix;

int main() {
  std::atomic<int32_t> count = 0;  // declared before the object whose handlers use it
  dbusutil::ExportedObject counter("/org/example/Counter", "org.example.Counter");
  auto increment = [&](int32_t by) {
    int32_t value = count += by;
    if (auto sent = counter.Emit("Incremented", value); !sent) {
      std::cerr << "counter-server: " << sent.error().text() << "\n";
    }
    return value;
  };
  counter.Method("Increment", increment, dbusutil::In{"by"}, dbusutil::Out{"value"})
      .Signal<int32_t>("Incremented", {"value"})
      .Property("Value", [&] { return count.load(); });
  // On the system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names; returns when the service quits.
  bus::Result<void> served = dbusutil::ServeOnSystemBus("org.example.Counter", counter);
  if (!served) std::cerr << "counter-server: " << served.error().text() << "\n";
  return served ? 0 : 1;
}
