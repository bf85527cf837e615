// SPDX-License-Identifier: LGPL-2.1-or-later
// The error texts that the hardening daemon's methods answer bus callers with, all in one place.
//
// These texts are part of the daemon's bus interface, as much as its method names: desktop tools
// compare them, hardenixctl explains them, and the daemon's tests check them byte for byte. Do
// not change them, not even their trailing newlines, the space before a colon or the full-width
// colon (U+FF1A) of two label messages. A new failure gets a new text here; an existing text
// never changes its wording or its meaning.
//
// Texts that embed outside bytes (the script's output) pass them through BusSafeText first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tools::wire {

// Enable and Status.
inline constexpr char kStatusFailed[] = "Failed to get enhances status\n";
inline constexpr char kMarkFailed[] = "Failed to modify the third-level reinforcement state\n";
inline constexpr char kPolkitFailed[] = "polkit authorization failed\n";
inline constexpr char kPasswordTooLong[] =
    "Password too long: each of the three may hold at most 65536 bytes\n";

// Enable, after three waits for a switch that goes the other way.
inline std::string SwitchTimeout(std::string_view state) {
  return "The state of Level Protection Three is still " + std::string(state) + ", timeout\n";
}

// SetLabel from a caller other than root.
inline constexpr char kNotRoot[] = "Unprivileged user , not authorized to call this method \n";

// GetSEUserByName.
inline constexpr char kSEUserLookupFailed[] = "Failed to getseuserbyname";

// GetLabel and SetLabel.
inline constexpr char kFullWidthColon[] = "\xEF\xBC\x9A";  // U+FF1A
inline std::string NoSuchDeviceMatchType(int32_t labeltype) {
  return "This device match type does not exist" + std::string(kFullWidthColon) +
         std::to_string(labeltype);
}
inline std::string NoSuchMountMatchType(int32_t labeltype) {
  return "No such mount match type exists" + std::string(kFullWidthColon) +
         std::to_string(labeltype);
}
inline std::string NoLabelsForDeviceType(int32_t devicetype) {
  return "The label file holds no labels for device type " + std::to_string(devicetype);
}
inline std::string LabelNotRead(int32_t labeltype, int32_t devicetype) {
  return "No label of kind " + std::to_string(labeltype) + " for device type " +
         std::to_string(devicetype) + " has been read; call GetLabel first";
}
inline std::string LabelTooLong(size_t limit) {
  return "The label must not be longer than " + std::to_string(limit) + " bytes";
}
inline constexpr char kLabelHasLineBreak[] = "The label must not contain a line break";
inline constexpr char kRootcontextHasComma[] = "A rootcontext label must not contain \",\"";
inline std::string RowMisplaced(size_t position, size_t keyedAs) {
  return "The label file cannot be rewritten: its row line " + std::to_string(position) +
         " is keyed as device type " + std::to_string(keyedAs);
}

// Enable: the hardening script's result codes (its whole output, newlines left out) and the
// failure each stands for. Every format holds one "%s", filled with the output.
struct ScriptResultText {
  std::string_view code;
  std::string_view format;  // empty for success
};
inline constexpr std::array<ScriptResultText, 13> kScriptResults = {{
    {"0", ""},
    {"1", "Abnormal running status :%s\n"},
    {"-100", "Configuration / restore authentication failed :%s\n"},
    {"-200", "Configuration / restore of autonomous access control failed :%s\n"},
    {"-300", "Failed to configure / restore tags and enforce access control :%s\n"},
    {"-400", "Configuration / restore security audit failed :%s\n"},
    {"-500", "Failed to configure / restore data integrity :%s\n"},
    {"-600", "Failed to configure / restore data confidentiality :%s\n"},
    {"-700", "Failed to configure / restore network security :%s\n"},
    {"-800", "Configuration / restore run security failed :%s\n"},
    {"-900", "Failed to configure / restore resource utilization :%s\n"},
    {"-1000", "Failed to configure / restore user login access control :%s\n"},
    {"-1100", "Failed to configure / restore trusted metrics :%s\n"},
}};
// Any other output of a script that exited with status 0.
inline constexpr std::string_view kUnknownScriptResult = "error output: %s\n";
// A script that did not exit with status 0, or could not be run: how it ended ("exit status
// 3", "signal: Killed", "start /bin/bash: ...") and its output.
inline std::string ScriptFailed(std::string_view howItEnded, std::string_view output) {
  return std::string(howItEnded) + ": " + std::string(output);
}

}  // namespace tools::wire
