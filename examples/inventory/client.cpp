// SPDX-License-Identifier: LGPL-2.1-or-later
// A client of the Inventory service: reads Owner, sets it ("alice", or "bob" when it is alice)
// and waits for the announcement of the change, then adds an item and waits for its ItemAdded
// signal, printing each step.
#include <hardenix/bus/queue.h>
#include <hardenix/proxy/object.h>

#include <iostream>

#include "inventory.h"

using namespace inventory;

int fail(const auto& err) {
  std::cerr << "inventory-client: " << err.text() << "\n";
  return 1;
}

int main() {
  bus::Queue<std::string> events(8);  // what the handlers saw, in order; outlives them
  proxy::ObjectProxy inventory(bus::Connection::System(), kName, kPath);
  auto changed = inventory.OnPropertyChanged(
      kName, "Owner", [&](const std::string& owner) { events.Push("Owner changed to " + owner); });
  if (!changed) return fail(changed.error());
  auto added = inventory.OnSignal(
      kName, "ItemAdded", [&](uint32_t id, const std::string& name, uint32_t attributes) {
        events.Push("ItemAdded " + std::to_string(id) + " " + name + " with " +
                    std::to_string(attributes) + " attribute(s)");
      });
  if (!added) return fail(added.error());
  auto owner = inventory.GetRemoteProperty<std::string>(kName, "Owner");
  if (!owner) return fail(owner.error());
  std::cout << "Owner is " << *owner << "\n";
  // A Set that changes nothing is not announced: the new owner differs from the old one.
  std::string next = *owner == "alice" ? "bob" : "alice";
  if (auto set = inventory.SetRemoteProperty(0, kName, "Owner", next); !set)
    return fail(set.error());
  std::cout << *events.Pop() << "\n";
  Attributes attributes{{"color", bus::MakeVariant(std::string("silver"))}};
  auto id = inventory.CallMethod<uint32_t>(kName, "AddItem", Item{"bolt", 12, 0.25}, attributes);
  if (!id) return fail(id.error());
  std::cout << "AddItem returned " << *id << "\n" << *events.Pop() << "\n";
}
