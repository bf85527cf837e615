// SPDX-License-Identifier: LGPL-2.1-or-later
// The texts of the match rules proxies ask for.
#include "hardenix/proxy/rule_counter.h"

namespace hardenix::proxy {

std::string MatchRuleSignal(const std::string& interfaceName, const std::string& member,
                            const std::string& path, const std::string& sender) {
  return "type='signal',interface='" + interfaceName + "',member='" + member + "',path='" + path +
         "',sender='" + sender + "'";
}

std::string MatchRulePropertiesChanged(const std::string& path, const std::string& sender) {
  return MatchRuleSignal("org.freedesktop.DBus.Properties", "PropertiesChanged", path, sender);
}

}  // namespace hardenix::proxy
