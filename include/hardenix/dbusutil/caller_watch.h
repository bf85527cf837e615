// SPDX-License-Identifier: LGPL-2.1-or-later
// Learning that a caller has left the bus.
//
// A handler that waits on a caller's behalf (for an authority to answer about it, say) has no
// reason to go on once the caller is gone: nobody will read the answer. A CallerWatch tells it.
// The bus driver announces the end of every connection with NameOwnerChanged(name, old owner,
// ""), sent for a unique name when its connection closes; the watch adds a match rule for that
// signal about one caller on the service's connection, and asks the driver once whether the
// caller is still there, since one that left before the rule was in place sent its signal to
// nobody.
//
//   auto watch = dbusutil::CallerWatch::Start(service, sender.name, [queue] { queue->Close(); });
//   // the watch ends (its rule is removed) when it is dropped
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"

#pragma GCC visibility push(default)

namespace hardenix::dbusutil {

class Service;

class CallerWatch {
 public:
  // Watches `caller`, a unique bus name (":1.42"). `gone` runs once, as soon as the caller is
  // known to have left: on the connection's I/O thread, or on this thread before Start returns
  // when it had left already. It must return quickly and never wait for the bus. Fails, and
  // watches nothing, when `caller` is no unique name or the bus refuses the match rule.
  static bus::Result<std::unique_ptr<CallerWatch>> Start(Service& service,
                                                         const std::string& caller,
                                                         std::function<void()> gone);
  // Stops watching: `gone` does not run after this returns. The rule is removed without waiting
  // for the bus.
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

 private:
  struct Notice;
  CallerWatch(bus::Connection& conn, std::string rule, std::shared_ptr<Notice> notice);

  bus::Connection& conn_;
  const std::string rule_;
  std::shared_ptr<Notice> notice_;
  uint64_t sink_ = 0;
  bool ruleAdded_ = false;
};

}  // namespace hardenix::dbusutil

#pragma GCC visibility pop
