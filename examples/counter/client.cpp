// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the Counter service: calls Increment(5), then reads the Value property.
#include <hardenix/proxy/object.h>

#include <iostream>

int main() {
  auto conn = bus::Connection::System();  // DBUS_SYSTEM_BUS_ADDRESS, if set
  if (!conn) return 1;
  proxy::ObjectProxy counter;
  counter.Attach(*conn, "org.example.Counter", "/org/example/Counter");

  auto done = proxy::NewCallQueue();
  counter.StartCall("org.example.Counter.Increment", 0, done, int32_t{5});
  auto call = *done->Pop();
  int32_t incremented = 0, value = 0;
  auto err = call->err ? call->err : proxy::Store(call->body, incremented);
  if (!err) err = counter.GetRemoteProperty(0, "org.example.Counter", "Value", value);
  if (err) {
    std::cerr << "counter: " << err->Text() << "\n";
    return 1;
  }
  std::cout << "Increment(5) returned " << incremented << ", Value is " << value << "\n";
}
