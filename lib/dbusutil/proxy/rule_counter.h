// SPDX-License-Identifier: LGPL-2.1-or-later
// Bus match rules shared by all proxies of the process.
//
// Several proxies on one connection often need the same match rule. The rule counter counts,
// per connection (by its unique name) and rule text, how many proxies use the rule: the first
// user's addMatch sends org.freedesktop.DBus.AddMatch, the last user's removeMatch sends
// RemoveMatch. The counter's lock is held across that bus call, so a rule is never added and
// removed out of order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "hardenix/bus/connection.h"
#include "hardenix/bus/error.h"

namespace proxy {

class RuleCounter {
 public:
  bus::MaybeErr addMatch(bus::Connection& conn, const std::string& rule);
  // Errors of RemoveMatch are returned; the count is then kept.
  bus::MaybeErr removeMatch(bus::Connection& conn, const std::string& rule);

 private:
  std::mutex mu;
  // connection name -> rule text -> number of proxies using it
  std::map<std::string, std::map<std::string, uint32_t>> counts;
};

// The one counter of the process.
RuleCounter& globalRuleCounter();

// The connection's unique bus name ("" before it has one).
std::string getConnName(const bus::Connection& conn);

// The match rule of one signal of a remote object. Every part is put in unchanged.
std::string MatchRuleSignal(const std::string& interfaceName, const std::string& member,
                            const std::string& path, const std::string& sender);
// The match rule of a remote object's PropertiesChanged.
std::string MatchRulePropertiesChanged(const std::string& path, const std::string& sender);

}  // namespace proxy
