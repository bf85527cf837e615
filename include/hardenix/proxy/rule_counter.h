// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the bus match rules proxies ask for. Several proxies on one connection often
// need the same rule: the connection counts its users (Connection::AddMatch, RemoveMatch).
#pragma once

#include <string>

#pragma GCC visibility push(default)

namespace hardenix::proxy {

// The match rule of one signal of a remote object. Every part is put in unchanged.
std::string MatchRuleSignal(const std::string& interfaceName, const std::string& member,
                            const std::string& path, const std::string& sender);
// The match rule of a remote object's PropertiesChanged.
std::string MatchRulePropertiesChanged(const std::string& path, const std::string& sender);

}  // namespace hardenix::proxy

#pragma GCC visibility pop
