// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the Inventory service written with sdbus-c++ 1.2, doing what
// examples/inventory/client.cpp does: reads Owner, sets it and waits for the announcement of
// the change, then adds an item and waits for its ItemAdded signal, printing each step.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include "inventory.h"

using namespace inventory;

int main() try {
  std::mutex mu;
  std::condition_variable arrived;
  std::deque<std::string> events;  // what the handlers saw, in order
  auto push = [&](std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
    arrived.notify_one();
  };
  auto pop = [&] {
    std::unique_lock lock(mu);
    arrived.wait(lock, [&] { return !events.empty(); });
    std::string event = events.front();
    events.pop_front();
    return event;
  };
  auto inventory = sdbus::createProxy(kName, kPath);
  inventory->uponSignal("PropertiesChanged")
      .onInterface("org.freedesktop.DBus.Properties")
      .call([&](const std::string&, const Attributes& changed, const std::vector<std::string>&) {
        if (changed.count("Owner"))
          push("Owner changed to " + changed.at("Owner").get<std::string>());
      });
  inventory->uponSignal("ItemAdded")
      .onInterface(kName)
      .call([&](uint32_t id, const std::string& name, uint32_t attributes) {
        push("ItemAdded " + std::to_string(id) + " " + name + " with " +
             std::to_string(attributes) + " attribute(s)");
      });
  inventory->finishRegistration();
  std::string owner = inventory->getProperty("Owner").onInterface(kName);
  std::cout << "Owner is " << owner << "\n";
  std::string next = owner == "alice" ? "bob" : "alice";  // as the hardenix client does
  inventory->setProperty("Owner").onInterface(kName).toValue(next);
  std::cout << pop() << "\n";
  uint32_t id = 0;
  inventory->callMethod("AddItem")
      .onInterface(kName)
      .withArguments(Item{"bolt", 12, 0.25}, Attributes{{"color", std::string("silver")}})
      .storeResultsTo(id);
  std::cout << "AddItem returned " << id << "\n" << pop() << "\n";
} catch (const sdbus::Error& e) {
  std::cerr << "inventory-client: " << e.what() << "\n";
  return 1;
}
