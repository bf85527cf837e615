// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening state file: one word telling whether the hardening is on ("open"),
// off ("close") or being switched ("opening", "closing"), with nothing before or after it.
//
// It is the only persistent state of the switch and the only coordination between concurrent
// Enable calls. Writes replace the file atomically, so a concurrent reader always sees one whole
// word, and a crash during a write leaves the previous word in place.
#pragma once

#include <optional>
#include <string>

#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"

namespace hardenix::hardening {

inline constexpr char kStateOpen[] = "open";
inline constexpr char kStateClose[] = "close";
inline constexpr char kStateOpening[] = "opening";
inline constexpr char kStateClosing[] = "closing";

struct HardeningState {
  bus::Result<void> outcome;
  // Never empty: "close" whenever `outcome` failed (callers then treat the state as unknown).
  std::string state;
};

// Reads the state file `stateFile` and checks that it holds exactly one of the four words. A
// caller that may not wait gets std::nullopt when the state file is not a plain file, which
// only a caller that may wait reads (os::ReadWholeFile).
std::optional<HardeningState> ReadHardeningState(const std::string& stateFile,
                                                 bus::MayWait mayWait);

// Replaces the state file's content with `state` (no newline added). A new file gets mode 0700
// (reduced by the umask); an existing one keeps its mode and owner.
bus::Result<void> WriteHardeningState(const std::string& stateFile, const std::string& state);

}  // namespace hardenix::hardening
