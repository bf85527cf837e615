// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: owning handles for libsystemd's reference-counted sd-bus and sd-event objects,
// for the test code that talks plain sd-bus (the fake polkit authority and its controller).
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <string>

namespace hardenix::support {

template <typename T, T* (*Release)(T*)>
struct SdRelease {
  void operator()(T* object) const { Release(object); }
};

// A connection is flushed before it is closed, so that replies already queued still go out.
using SdBus = std::unique_ptr<sd_bus, SdRelease<sd_bus, sd_bus_flush_close_unref>>;
using SdMessage = std::unique_ptr<sd_bus_message, SdRelease<sd_bus_message, sd_bus_message_unref>>;
using SdSlot = std::unique_ptr<sd_bus_slot, SdRelease<sd_bus_slot, sd_bus_slot_unref>>;
using SdEvent = std::unique_ptr<sd_event, SdRelease<sd_event, sd_event_unref>>;
using SdEventSource =
    std::unique_ptr<sd_event_source, SdRelease<sd_event_source, sd_event_source_unref>>;

// An sd_bus_error that frees what it holds.
struct SdError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  SdError() = default;
  SdError(const SdError&) = delete;
  SdError& operator=(const SdError&) = delete;
  ~SdError() { sd_bus_error_free(&error); }
  sd_bus_error* get() { return &error; }
};

// Opens a client connection to the bus at address (a private bus, not the machine's own).
// Returns 0 or a negative errno.
inline int SdConnect(const std::string& address, SdBus* connection) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  connection->reset(bus);
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0 ||
      (r = sd_bus_set_bus_client(bus, true)) < 0) {
    return r;
  }
  return sd_bus_start(bus);
}

}  // namespace hardenix::support
