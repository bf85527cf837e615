// SPDX-License-Identifier: LGPL-2.1-or-later
// The Inventory service written with sdbus-c++ 1.2, the same interface as
// examples/inventory/server.cpp: AddItem, ItemAdded and the read-write property Owner.
#include <iostream>
#include <vector>

#include "inventory.h"

using namespace inventory;

// Keeps the items and the owner in locals of main, which the handlers capture by reference, so
// they last as long as the event loop. finishRegistration publishes what was registered before it,
// then enterEventLoop blocks and runs the handlers on this thread, so the shared state needs no
// lock.
int main() try {
  std::vector<Item> items;
  std::string owner = "nobody";
  auto connection = sdbus::createSystemBusConnection(kName);
  auto object = sdbus::createObject(*connection, kPath);
  object->registerMethod("AddItem")
      .onInterface(kName)
      .withInputParamNames("item", "attributes")
      .withOutputParamNames("id")
      .implementedAs([&](const Item& item, const Attributes& attributes) {
        items.push_back(item);
        // The id is the count after the push: the first item gets 1, the second 2.
        auto id = uint32_t(items.size());
        object->emitSignal("ItemAdded")
            .onInterface(kName)
            .withArguments(id, std::get<0>(item), uint32_t(attributes.size()));
        return id;
      });
  object->registerSignal("ItemAdded")
      .onInterface(kName)
      .withParameters<uint32_t, std::string, uint32_t>("id", "name", "attributes");
  object->registerProperty("Owner")
      .onInterface(kName)
      .withGetter([&] { return owner; })
      .withSetter([&](const std::string& name) {
        owner = name;
        // Must follow the assignment: sd-bus calls the getter to fill the signal's value.
        object->emitPropertiesChangedSignal(kName, {"Owner"});
      });
  object->finishRegistration();
  connection->enterEventLoop();
} catch (const sdbus::Error& e) {
  std::cerr << "inventory-server: " << e.what() << "\n";
  return 1;
}
