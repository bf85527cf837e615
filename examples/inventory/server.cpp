// SPDX-License-Identifier: LGPL-2.1-or-later
// The Inventory service: AddItem((sid) item, a{sv} attributes) -> (u id), the signal
// ItemAdded(u id, s name, u attributes) and the read-write property Owner (s), whose changes
// are announced, on /org/example/Inventory under the bus name org.example.Inventory.
#include <hardenix/dbusutil/exported.h>

#include <iostream>
#include <shared_mutex>
#include <vector>

#include "inventory.h"

using namespace inventory;

int main() {
  std::shared_mutex mu;  // handlers run on several threads; declared before the object
  std::vector<Item> items;
  std::string owner = "nobody";
  dbusutil::ExportedObject object(kPath, kName);
  auto addItem = [&](const Item& item, const Attributes& attributes) {
    std::unique_lock lock(mu);
    items.push_back(item);
    auto id = uint32_t(items.size());
    if (auto sent = object.Emit("ItemAdded", id, item.name, uint32_t(attributes.size())); !sent) {
      std::cerr << "inventory-server: " << sent.error().text() << "\n";
    }
    return id;
  };
  object.Method("AddItem", addItem, dbusutil::In{"item", "attributes"}, dbusutil::Out{"id"})
      .Signal<uint32_t, std::string, uint32_t>("ItemAdded", {"id", "name", "attributes"})
      .Property(
          "Owner", [&] { return owner; }, [&](std::string name) { owner = name; }, mu);
  bus::Result<void> served = dbusutil::ServeOnSystemBus(kName, object);
  if (!served) std::cerr << "inventory-server: " << served.error().text() << "\n";
  return served ? 0 : 1;
}
