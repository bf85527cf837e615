// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-reference: the smallest server that can stand behind the hardening daemon's
// bus name, used as the yardstick of the benchmarks. One thread, plain sd-bus, no framework and
// no workers: it claims com.velmor.daemon.Hardenix, serves Status and GetLabel on
// /com/velmor/daemon/Hardenix from the same state and label files as the daemon (through the
// same file modules, so the answers are the same bytes), lets sd-bus answer Introspectable,
// Properties and Peer, prints "dbus success" and serves until killed.
#include <systemd/sd-bus.h>

#include <cstdint>

#include "bench/load.h"
#include "bench/sd_serve.h"
#include "hardening/device_labels.h"
#include "hardening/paths.h"
#include "hardening/state_file.h"
#include "hardenix/dbusutil/err.h"
#include "protocol/error_texts.h"

using namespace hardenix;

namespace {

using bench::kBusName;
using bench::kObjectPath;
using dbusutil::kErrorUnnamed;
const hardening::Paths kPaths;  // the daemon's fixed locations

int replyError(sd_bus_message* call, const std::string& text) {
  return sd_bus_reply_method_errorf(call, kErrorUnnamed, "%s", text.c_str());
}

int status(sd_bus_message* call, void*, sd_bus_error*) {
  hardening::HardeningState st =
      *hardening::ReadHardeningState(kPaths.stateFile, bus::MayWait::kYes);
  if (!st.outcome) return replyError(call, protocol::Text(protocol::kStatusFailed));
  return sd_bus_reply_method_return(call, "s", st.state.c_str());
}

int getLabel(sd_bus_message* call, void*, sd_bus_error*) {
  int32_t labeltype = 0;
  if (int r = sd_bus_message_read(call, "i", &labeltype); r < 0) return r;
  static hardening::DeviceLabels deviceLabels(kPaths.labelFile);
  bus::Result<std::string> labels = *deviceLabels.BusGetLabel(labeltype, bus::MayWait::kYes);
  if (!labels.ok()) return replyError(call, labels.error().text());
  return sd_bus_reply_method_return(call, "s", labels->c_str());
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("GetLabel", "i", SD_BUS_PARAM(labeltype), "s", SD_BUS_PARAM(labels),
                             getLabel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Status", "", , "s", SD_BUS_PARAM(status), status,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
  return bench::ServeOnSdBus("hardenix-bench-reference", kBusName, kObjectPath,
                             bench::kInterfaceName, kVtable);
}
