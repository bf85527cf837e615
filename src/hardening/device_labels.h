// SPDX-License-Identifier: LGPL-2.1-or-later
// Device labels: the cached label table behind the GetLabel and SetLabel bus methods.
//
// GetLabel reads the label file, replaces the cached table with what it read and gives one
// device type's labels as mount-option text (rootcontext="A",defcontext="B"; null values left
// out). SetLabel changes one value of the cached table and writes the whole table back. The cache
// and each read-and-replace or check-change-write run under one lock, so no call sees a
// half-replaced table and two rewrites of the label file never overlap.
//
// BusGetLabel and BusSetLabel hold everything the bus methods do apart from checking that the
// SetLabel caller is root, with the exact error texts. SetLabel refuses a label that would not
// read back from the file as the value given (a line break anywhere, a "," in a rootcontext
// value) or is longer than kMaxLabelSize, and a label file whose row keys would misplace values
// (CheckRowKeys), changing neither the file nor the cache.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "hardening/label_file.h"
#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"

namespace hardenix::hardening {

class DeviceLabels {
 public:
  explicit DeviceLabels(std::string path) : path_(std::move(path)) {}

  // The labels of device type n (any n), refreshing the cache from the file.
  bus::Result<std::string> GetLabel(int32_t devicetype);
  // The GetLabel bus method: device types 1 and 2 only; the text is made fit for the bus
  // (BusSafeText), as the file may hold any bytes. A caller that may not wait gets std::nullopt
  // while another call holds the table (a SetLabel writing the file) or when the label file is
  // not a plain file (its read may wait), so that it can hand the call to a thread that may.
  std::optional<bus::Result<std::string>> BusGetLabel(int32_t labeltype, bus::MayWait mayWait);
  // The SetLabel bus method for a caller already known to be root.
  bus::Result<void> BusSetLabel(int32_t labeltype, int32_t devicetype, const std::string& label);

  // A copy of the cached table.
  LabelTable Cached();

 private:
  // With mu_ held: replaces the cache with the table read (an empty one when the file could
  // not be read) and gives device type n's labels.
  bus::Result<std::string> refreshFrom(bus::Result<LabelTable> read, int32_t devicetype);

  std::mutex mu_;
  const std::string path_;
  LabelTable cache_;
};

// Longest label SetLabel stores: a security context is far shorter, and two of them must fit a
// GetLabel reply well within the bus's message limit (32 MiB).
inline constexpr size_t kMaxLabelSize = 64 * 1024;

// Why `label` cannot be stored as a value of label kind `labeltype` (1 rootcontext, 2
// defcontext) so that it reads back unchanged (or is too long); success when it can.
bus::Result<void> ValidateLabel(int32_t labeltype, const std::string& label);

}  // namespace hardenix::hardening
