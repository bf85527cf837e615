// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-sdbuscpp: the second yardstick of the benchmarks, the same two methods served
// through sdbus-c++ (Debian's libsdbus-c++, a C++ framework over sd-bus) as a C++ program
// would commonly write it: one connection, its own event loop on the main thread, handlers
// that take and return C++ values. Like hardenix-bench-reference it claims
// com.velmor.daemon.Hardenix, answers Status and GetLabel on /com/velmor/daemon/Hardenix from
// the same state and label files through the same file code, prints "dbus success" and serves
// until killed. Built only when the library is installed.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "bench/load.h"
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

std::string status() {
  hardening::HardeningState st =
      *hardening::ReadHardeningState(kPaths.stateFile, bus::MayWait::kYes);
  if (!st.outcome) throw sdbus::Error(kErrorUnnamed, protocol::Text(protocol::kStatusFailed));
  return st.state;
}

std::string getLabel(int32_t labeltype) {
  static hardening::DeviceLabels deviceLabels(kPaths.labelFile);
  bus::Result<std::string> labels = *deviceLabels.BusGetLabel(labeltype, bus::MayWait::kYes);
  if (!labels.ok()) throw sdbus::Error(kErrorUnnamed, labels.error().text());
  return *labels;
}

}  // namespace

int main() try {
  auto connection = sdbus::createSystemBusConnection();
  auto object = sdbus::createObject(*connection, kObjectPath);
  object->registerMethod("GetLabel")
      .onInterface(bench::kInterfaceName)
      .withInputParamNames("labeltype")
      .withOutputParamNames("labels")
      .implementedAs(&getLabel);
  object->registerMethod("Status")
      .onInterface(bench::kInterfaceName)
      .withOutputParamNames("status")
      .implementedAs(&status);
  object->finishRegistration();
  connection->requestName(kBusName);
  std::printf("dbus success\n");
  std::fflush(stdout);
  connection->enterEventLoop();
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "hardenix-bench-sdbuscpp: %s\n", e.what());
  return 2;
}
