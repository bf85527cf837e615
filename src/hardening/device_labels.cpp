// SPDX-License-Identifier: LGPL-2.1-or-later
// Device labels: the cached label table, mount-option text and checked label changes.
#include "hardening/device_labels.h"

#include "hardening/bus_text.h"
#include "os/file_io.h"
#include "protocol/error_texts.h"

namespace hardenix::hardening {
namespace {

// The two label kinds and the two bus device types share the numbers 1 and 2, so both bus methods
// use this test.
bool isLabelKind(int32_t n) {
  return n == 1 || n == 2;
}

// rootcontext="A",defcontext="B" for a row; "null" values (quoted or not) are left out.
std::string mountOptions(const std::vector<std::string>& row) {
  // Indexed by the value's place in the row, which is why the loop stops at two.
  static const char* const kPrefixes[] = {"rootcontext=", "defcontext="};
  std::string text;
  for (size_t i = 0; i < row.size() && i < 2; ++i) {
    const std::string value = QuoteLabel(row[i]);
    // Quoting first makes null and "null" the same text, so one comparison drops both.
    if (value == "\"null\"") continue;
    if (!text.empty()) text += ',';
    text += kPrefixes[i] + value;
  }
  return text;
}

}  // namespace

bus::Result<void> ValidateLabel(int32_t labeltype, const std::string& label) {
  if (label.size() > kMaxLabelSize) {
    return bus::Error::Failed(protocol::Text(protocol::kLabelTooLong, kMaxLabelSize));
  }
  if (label.find_first_of("\n\r") != std::string::npos) {
    return bus::Error::Failed(protocol::Text(protocol::kLabelHasLineBreak));
  }
  // A row line is split at its first comma, so 1:1="a,b",2="c" would read back with "a as the
  // rootcontext. A defcontext comes after that split and may hold commas.
  if (labeltype == 1 && label.find(',') != std::string::npos) {
    return bus::Error::Failed(protocol::Text(protocol::kRootcontextHasComma));
  }
  return {};
}

bus::Result<std::string> DeviceLabels::GetLabel(int32_t devicetype) {
  std::lock_guard<std::mutex> lock(mu_);
  return refreshFrom(*ReadLabelTable(path_, bus::MayWait::kYes), devicetype);
}

bus::Result<std::string> DeviceLabels::refreshFrom(bus::Result<LabelTable> read,
                                                   int32_t devicetype) {
  // A failed read empties the cache and its own error is dropped: the caller gets the no-labels
  // error below, and BusSetLabel refuses until a later read succeeds.
  cache_ = read ? std::move(*read) : LabelTable();
  // Without the lower bound, device type 0 would pass the size test and index before the first
  // row.
  if (devicetype < 1 || static_cast<size_t>(devicetype) > cache_.size()) {
    return bus::Error::Failed(protocol::Text(protocol::kNoLabelsForDeviceType, devicetype));
  }
  return mountOptions(cache_[devicetype - 1]);
}

std::optional<bus::Result<std::string>> DeviceLabels::BusGetLabel(int32_t labeltype,
                                                                  bus::MayWait mayWait) {
  if (!isLabelKind(labeltype)) {
    return bus::Error::Failed(protocol::Text(protocol::kNoSuchDeviceMatchType, labeltype));
  }
  // Left unlocked here because only a caller that may wait can block on the mutex; the other one
  // tries once and gives up.
  std::unique_lock<std::mutex> lock(mu_, std::defer_lock);
  std::optional<bus::Result<LabelTable>> read;
  if (mayWait == bus::MayWait::kYes) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return std::nullopt;
  }
  // Giving up here leaves the cache as it was, since only refreshFrom replaces it.
  if (!(read = ReadLabelTable(path_, mayWait))) return std::nullopt;
  // Despite its name, labeltype picks the row here: 2 gives both labels of the second row.
  bus::Result<std::string> text = refreshFrom(std::move(*read), labeltype);
  if (!text) return text;
  return BusSafeText(*text);
}

bus::Result<void> DeviceLabels::BusSetLabel(int32_t labeltype, int32_t devicetype,
                                            const std::string& label) {
  if (!isLabelKind(labeltype)) {
    return bus::Error::Failed(protocol::Text(protocol::kNoSuchMountMatchType, labeltype));
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The cache starts empty, so a label can be set only after a read has filled it. A row with a
  // single value refuses label kind 2.
  if (devicetype < 1 || static_cast<size_t>(devicetype) > cache_.size() ||
      static_cast<size_t>(labeltype) > cache_[devicetype - 1].size()) {
    return bus::Error::Failed(protocol::Text(protocol::kLabelNotRead, labeltype, devicetype));
  }
  if (bus::Result<void> valid = ValidateLabel(labeltype, label); !valid) return valid;
  // An unreadable file is RewriteLabelFile's to report, after the cache has taken the value.
  if (bus::Result<std::string> text = *os::ReadWholeFile(path_, bus::MayWait::kYes); text.ok()) {
    // Checked before the assignment below, so that a misplaced row key leaves the cache untouched
    // too.
    if (bus::Result<void> checked = CheckRowKeys(*text); !checked) return checked;
  }
  cache_[devicetype - 1][labeltype - 1] = label;
  // Writes the whole cached table, so the other rows get the values of the last read as well.
  return RewriteLabelFile(path_, cache_);
}

LabelTable DeviceLabels::Cached() {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_;
}

}  // namespace hardenix::hardening
