// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the Counter service: calls Increment(5), then reads the Value property.
#include <hardenix/proxy/object.h>

#include <iostream>

using namespace hardenix;

int main() {
  // On the system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names; its error is every call's.
  proxy::ObjectProxy counter(bus::Connection::System(), "org.example.Counter",
                             "/org/example/Counter");
  auto incremented = counter.CallMethod<int32_t>("org.example.Counter", "Increment", int32_t{5});
  auto value = counter.GetRemoteProperty<int32_t>("org.example.Counter", "Value");
  if (!incremented || !value) {
    std::cerr << "counter-client: " << (incremented ? value : incremented).error().text() << "\n";
    return 1;
  }
  std::cout << "Increment(5) returned " << *incremented << ", Value is " << *value << "\n";
}
