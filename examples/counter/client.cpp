// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the Counter service: calls Increment(5), then reads the Value property.
#include <hardenix/proxy/object.h>

#include <iostream>

int main() {
  auto conn = bus::Connection::System();  // DBUS_SYSTEM_BUS_ADDRESS, if set
  if (!conn) return 1;
  proxy::ObjectProxy counter;
  counter.Attach(*conn, "org.example.Counter", "/org/example/Counter");
  auto incremented = counter.CallMethod<int32_t>("org.example.Counter", "Increment", int32_t{5});
  auto value = counter.GetRemoteProperty<int32_t>("org.example.Counter", "Value");
  if (!incremented || !value) {
    std::cerr << "counter: " << (incremented ? value.error() : incremented.error()).Text() << "\n";
    return 1;
  }
  std::cout << "Increment(5) returned " << *incremented << ", Value is " << *value << "\n";
}
