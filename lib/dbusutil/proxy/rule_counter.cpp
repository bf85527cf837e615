// SPDX-License-Identifier: LGPL-2.1-or-later
// The process-wide, reference-counted match rules and the rule texts.
#include "hardenix/proxy/rule_counter.h"

namespace proxy {
namespace {

// Keeps one match rule on the bus for each connection and rule text, however many callers share
// it, and builds those texts. addMatch and removeMatch find the count under the connection's
// unique name and the text, and use callDriver only when the count is about to leave or reach
// zero. The text is the key, so a rule has to be removed with exactly the text it was added with.
bus::MaybeErr callDriver(bus::Connection& conn, const std::string& member,
                         const std::string& rule) {
  auto reply = conn.Call({.destination = "org.freedesktop.DBus",
                          .path = "/org/freedesktop/DBus",
                          .interface = "org.freedesktop.DBus",
                          .member = member,
                          .args = {bus::Variant::String(rule)}});
  if (!reply.ok()) return reply.error();
  return std::nullopt;
}

}  // namespace

bus::MaybeErr RuleCounter::addMatch(bus::Connection& conn, const std::string& rule) {
  std::string name = getConnName(conn);
  if (name.empty()) return bus::Err::Msg("conn name is empty");
  std::lock_guard<std::mutex> lock(mu);
  // Creates the entry at 0 for a new rule. If AddMatch fails the 0 stays, so the next addMatch
  // sends it again and removeMatch ignores it.
  uint32_t& count = counts[name][rule];
  if (count == 0) {
    if (auto err = callDriver(conn, "AddMatch", rule)) return err;
  }
  ++count;
  return std::nullopt;
}

bus::MaybeErr RuleCounter::removeMatch(bus::Connection& conn, const std::string& rule) {
  std::string name = getConnName(conn);
  if (name.empty()) return bus::Err::Msg("conn name is empty");
  std::lock_guard<std::mutex> lock(mu);
  auto table = counts.find(name);
  if (table == counts.end()) return std::nullopt;
  auto entry = table->second.find(rule);
  if (entry == table->second.end() || entry->second == 0) return std::nullopt;
  // With two users the first removal only lowers 2 to 1. The second calls the bus before the
  // decrement, so a failure leaves 1 and the removal can be repeated.
  if (entry->second == 1) {
    if (auto err = callDriver(conn, "RemoveMatch", rule)) return err;
  }
  --entry->second;
  return std::nullopt;
}

RuleCounter& globalRuleCounter() {
  static RuleCounter counter;
  return counter;
}

std::string getConnName(const bus::Connection& conn) {
  return conn.UniqueName();
}

std::string MatchRuleSignal(const std::string& interfaceName, const std::string& member,
                            const std::string& path, const std::string& sender) {
  return "type='signal',interface='" + interfaceName + "',member='" + member + "',path='" + path +
         "',sender='" + sender + "'";
}

std::string MatchRulePropertiesChanged(const std::string& path, const std::string& sender) {
  return MatchRuleSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", path, sender);
}

}  // namespace proxy
