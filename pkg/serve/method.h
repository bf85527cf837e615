// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening object: the daemon's one exported object and its D-Bus interface
// "com.velmor.daemon.Hardenix" with the methods Enable, GetLabel, GetSEUserByName, SetLabel and
// Status and the signal Receipt(result b).
//
// Enable switches the hardening on or off: it asks the polkit authority about the caller, waits
// a little while another switch is in progress, runs the hardening script with the state file
// marking the switch as in progress, records the final state and announces success with
// Receipt. Status reads the state; GetLabel and SetLabel (root only) read and change the device
// labels; GetSEUserByName asks libselinux which SELinux user and level an account maps to.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "hardenix/dbusutil/implementer.h"

namespace serve {

inline constexpr char kInterfaceName[] = "com.velmor.daemon.Hardenix";
inline constexpr char kHardeningAction[] = "com.velmor.daemon.Hardenix";

class Object : public dbusutil::Implementer {
 public:
  bus::Error Enable(bus::Sender sender, bool enable, bool deleteadm,
                    const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                    const std::string& audadmpasswd);
  std::tuple<std::string, bus::Error> GetLabel(int32_t labeltype);
  std::tuple<std::string, std::string, bus::Error> GetSEUserByName(const std::string& linuxuser);
  bus::Error SetLabel(bus::Sender sender, int32_t labeltype, int32_t devicetype,
                      const std::string& label);
  std::tuple<std::string, bus::Error> Status();

  std::string GetInterfaceName() const override { return kInterfaceName; }
  const dbusutil::TypeInfo& Describe() const override;

  // The signal sent when an Enable call succeeded.
  struct Receipt {
    bool result = true;
    static constexpr auto BusFields() {
      return std::make_tuple(bus::Field("result", &Receipt::result));
    }
  };
};

// Whether the caller with unique bus name `sender` may switch the hardening, as the polkit
// authority answers; every failure of the check counts as no.
bool Authorize(const std::string& sender);

}  // namespace serve
