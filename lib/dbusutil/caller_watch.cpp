// SPDX-License-Identifier: LGPL-2.1-or-later
// A caller's departure, learned from the bus driver's NameOwnerChanged.
#include "hardenix/dbusutil/caller_watch.h"

#include <atomic>
#include <utility>

#include "hardenix/dbusutil/service.h"

namespace hardenix::dbusutil {
namespace {

constexpr char kDriverName[] = "org.freedesktop.DBus";
constexpr char kDriverPath[] = "/org/freedesktop/DBus";

// The bus driver's interface has the same text as its bus name, so kDriverName fills both places;
// each driver call made here takes exactly one string argument.
bus::MethodCall driverCall(const std::string& member, const std::string& arg) {
  return {kDriverName, kDriverPath, kDriverName, member, {bus::Variant::String(arg)}};
}

// The driver's NameOwnerChanged about `caller` with no new owner.
bool saysGone(const bus::Message& signal, const std::string& caller) {
  // The body is name, old owner, new owner. For a caller ":1.5", the values ":1.5", ":1.5", ""
  // mean gone, while a non-empty third value means the name has an owner.
  if (signal.sender != kDriverName || signal.interface != kDriverName ||
      signal.member != "NameOwnerChanged" || signal.body.size() != 3) {
    return false;
  }
  // get gives null when the argument has another type, and such a signal then counts as not about
  // the caller.
  const std::string* name = signal.body[0].get<std::string>();
  const std::string* newOwner = signal.body[2].get<std::string>();
  return name && newOwner && *name == caller && newOwner->empty();
}

}  // namespace

// Shared with the signal sink, which may be running while the watch is dropped.
struct CallerWatch::Notice {
  explicit Notice(std::function<void()> fn) : gone(std::move(fn)) {}
  void Fire() {
    // Both the sink and the query in Start can report the same departure; the atomic exchange lets
    // just the first of them run the callback.
    if (!fired.exchange(true)) gone();
  }
  std::atomic<bool> fired{false};
  const std::function<void()> gone;
};

CallerWatch::CallerWatch(bus::Connection& conn, std::string rule, std::shared_ptr<Notice> notice)
    : conn_(conn), rule_(std::move(rule)), notice_(std::move(notice)) {}

// The order closes the gap around a departure: the sink and the match rule are in place before the
// driver is asked whether the caller still exists. A caller that leaves before the rule is added
// is found by the query, a later one by the signal. The callback can therefore run inside Start,
// before the watch is returned.
bus::Result<std::unique_ptr<CallerWatch>> CallerWatch::Start(Service& service,
                                                             const std::string& caller,
                                                             std::function<void()> gone) {
  if (!caller.starts_with(':') || !bus::IsValidBusName(caller)) {
    return bus::Error::Failed("not a unique bus name: '" + caller + "'");
  }
  // A unique name holds no quote or backslash, so it stands in the rule as it is.
  std::string rule = std::string("type='signal',sender='") + kDriverName + "',path='" +
                     kDriverPath + "',interface='" + kDriverName +
                     "',member='NameOwnerChanged',arg0='" + caller + "'";
  auto notice = std::make_shared<Notice>(std::move(gone));
  std::unique_ptr<CallerWatch> watch(new CallerWatch(service.Conn(), std::move(rule), notice));
  watch->sink_ = watch->conn_.AddSignalSink([notice, caller](const bus::Message& signal) {
    if (saysGone(signal, caller)) notice->Fire();
  });
  auto added = watch->conn_.Call(driverCall("AddMatch", watch->rule_));
  // Returning here destroys the watch, which takes the sink out again; ruleAdded_ is still false,
  // so no RemoveMatch is sent.
  if (!added.ok()) return added.error();
  watch->ruleAdded_ = true;
  auto present = service.NameHasOwner(caller);
  // A failed query is not taken as a departure; the watch is still returned and relies on the
  // signal.
  if (present.ok() && !present.value()) notice->Fire();
  return watch;
}

// The sink goes first, whether or not the rule was added. The rule's removal is sent without
// waiting for an answer, so the destructor does not block on the driver.
CallerWatch::~CallerWatch() {
  conn_.RemoveSignalSink(sink_);
  if (!ruleAdded_) return;
  bus::MethodCall remove = driverCall("RemoveMatch", rule_);
  remove.flags = bus::kFlagNoReplyExpected;
  conn_.CallAsync(remove, [](const bus::Result<bus::Message>&) {});
}

}  // namespace hardenix::dbusutil
