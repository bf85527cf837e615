// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-bench-gdbus: the third yardstick of the benchmarks, the same two methods served
// through GDBus (GLib's D-Bus library) as a GLib program commonly writes it: the object's
// interface given as introspection XML, one handler for its calls, the default main loop on
// the main thread (GDBus itself reads and writes the bus on a thread of its own). Like
// hardenix-bench-reference it claims com.velmor.daemon.Hardenix, answers Status and GetLabel on
// /com/velmor/daemon/Hardenix from the same state and label files through the same file code,
// prints "dbus success" once the name is its own and serves until killed. Built only when
// GLib's development files are installed.
#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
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
constexpr char kInterfaceXml[] =
    "<node><interface name='com.velmor.daemon.Hardenix'>"
    "<method name='GetLabel'><arg name='labeltype' type='i' direction='in'/>"
    "<arg name='labels' type='s' direction='out'/></method>"
    "<method name='Status'><arg name='status' type='s' direction='out'/></method>"
    "</interface></node>";
const hardening::Paths kPaths;  // the daemon's fixed locations

void answer(GDBusMethodInvocation* invocation, const std::string& text) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text.c_str()));
}

void fail(GDBusMethodInvocation* invocation, const std::string& text) {
  g_dbus_method_invocation_return_dbus_error(invocation, kErrorUnnamed, text.c_str());
}

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Status") == 0) {
    hardening::HardeningState st =
        *hardening::ReadHardeningState(kPaths.stateFile, bus::MayWait::kYes);
    if (!st.outcome) return fail(invocation, protocol::Text(protocol::kStatusFailed));
    return answer(invocation, st.state);
  }
  // GDBus has checked the arguments against the XML: GetLabel's is one int32.
  int32_t labeltype = 0;
  g_variant_get(parameters, "(i)", &labeltype);
  static hardening::DeviceLabels deviceLabels(kPaths.labelFile);
  bus::Result<std::string> labels = *deviceLabels.BusGetLabel(labeltype, bus::MayWait::kYes);
  if (!labels.ok()) return fail(invocation, labels.error().text());
  answer(invocation, *labels);
}

void onNameAcquired(GDBusConnection*, const char*, gpointer) {
  std::printf("dbus success\n");
  std::fflush(stdout);
}

void onNameLost(GDBusConnection*, const char*, gpointer loop) {
  std::fprintf(stderr, "hardenix-bench-gdbus: the name %s is not ours\n", kBusName);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kInterfaceXml, &error) : nullptr;
  const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  if (node && g_dbus_connection_register_object(connection, kObjectPath, node->interfaces[0],
                                                &vtable, nullptr, nullptr, &error) == 0) {
    g_clear_pointer(&node, g_dbus_node_info_unref);
  }
  if (!node) {
    std::fprintf(stderr, "hardenix-bench-gdbus: %s\n", error ? error->message : "failed");
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(connection, kBusName, G_BUS_NAME_OWNER_FLAGS_NONE, onNameAcquired,
                               onNameLost, loop, nullptr);
  g_main_loop_run(loop);
  return 2;
}
