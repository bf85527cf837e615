// SPDX-License-Identifier: LGPL-2.1-or-later
// The error texts that the hardening daemon's methods answer bus callers with, each beside the
// plain sentence hardenixctl shows for it, all in one table. The daemon builds its texts from
// the table and the client explains them from it, so neither can learn a text the other lacks.
//
// These texts are part of the daemon's bus interface, as much as its method names: desktop tools
// compare them, hardenixctl explains them, and the daemon's tests check them byte for byte. Do
// not change them, not even their trailing newlines, the space before a colon or the full-width
// colon (U+FF1A) of two label messages. A new failure gets a new row here (and a line in
// com.velmor.daemon.Hardenix(5)); an existing text never changes its wording or its meaning.
//
// Texts that embed outside bytes (the script's output) pass them through BusSafeText first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace hardenix::protocol {

// Every failure the daemon reports on the bus; the index of its row in kErrorTexts.
enum Failure : size_t {
  // Enable and Status.
  kStatusFailed,
  kMarkFailed,
  kPolkitFailed,
  kPasswordTooLong,
  // Enable, after three waits for a switch that goes the other way.
  kSwitchTimeout,
  // SetLabel from a caller other than root.
  kNotRoot,
  // GetSEUserByName.
  kSEUserLookupFailed,
  // GetLabel and SetLabel.
  kNoSuchDeviceMatchType,
  kNoSuchMountMatchType,
  kNoLabelsForDeviceType,
  kLabelNotRead,
  kLabelTooLong,
  kLabelHasLineBreak,
  kRootcontextHasComma,
  kRowMisplaced,
  // Enable: the hardening script exited with status 0 and printed a code other than "0".
  kScriptAbnormal,
  kScriptAuthentication,
  kScriptDiscretionaryAccess,
  kScriptMandatoryAccess,
  kScriptAudit,
  kScriptIntegrity,
  kScriptConfidentiality,
  kScriptNetwork,
  kScriptRunSecurity,
  kScriptResources,
  kScriptLoginAccess,
  kScriptMeasurement,
  kScriptUnknownResult,
  // Enable: the hardening script did not exit with status 0, or could not be run. These texts
  // say how the run ended; the bus text adds ": " and the script's output (see ScriptFailed).
  kScriptExited,
  kScriptKilled,
  kScriptNotStarted,
  kScriptNoPipe,
  kScriptNoSystemd,
  kScriptLost,
  // SetLabel, and Enable when it records the state: a step on a file failed. The path is the
  // file's, its temporary copy's or its folder's.
  kFileOpen,
  kFileStat,
  kFileRead,
  kFileWrite,
  kFileFsync,
  kFileRename,
  kFileClose,
  kFileSetOwner,
  kFailureCount
};

// One failure's text and sentence. In `format`, "%s" and "%d" stand for the values the daemon
// puts in (a string, a number), as com.velmor.daemon.Hardenix(5) writes them; in `sentence`,
// "{1}", "{2}"… stand for those values as the text carries them.
struct ErrorText {
  Failure failure;
  std::string_view format;
  std::string_view sentence;
  // A run's end: the bus text is the format, ": " and the script's output.
  bool thenOutput = false;
};

inline constexpr std::array<ErrorText, kFailureCount> kErrorTexts = {{
    {kStatusFailed, "Failed to get enhances status\n",
     "The state file /etc/hardenix/state/Enable is missing, or it does not hold exactly one of "
     "open, close, opening and closing."},
    {kMarkFailed, "Failed to modify the third-level reinforcement state\n",
     "The hardening was switched, but its new state could not be written to "
     "/etc/hardenix/state/Enable."},
    {kPolkitFailed, "polkit authorization failed\n",
     "You are not allowed to switch the hardening, or the authentication was cancelled."},
    {kPasswordTooLong, "Password too long: each of the three may hold at most 65536 bytes\n",
     "A password is too long: each may have at most 65536 bytes."},
    {kSwitchTimeout, "The state of Level Protection Three is still %s, timeout\n",
     "Another switch is still in progress (the state is {1}). If none is, see RECOVERY in "
     "hardenix-daemon(8)."},
    {kNotRoot, "Unprivileged user , not authorized to call this method \n",
     "Only root may change the labels."},
    {kSEUserLookupFailed, "Failed to getseuserbyname", "SELinux knows no user for this account."},
    {kNoSuchDeviceMatchType, "This device match type does not exist\xEF\xBC\x9A%d",
     "There is no device type {1}: the device types are 1 and 2."},
    {kNoSuchMountMatchType, "No such mount match type exists\xEF\xBC\x9A%d",
     "There is no label kind {1}: kind 1 is rootcontext, kind 2 is defcontext."},
    {kNoLabelsForDeviceType, "The label file holds no labels for device type %d",
     "The label file /etc/hardenix/label/Labels is missing or has no device type {1}."},
    {kLabelNotRead, "No label of kind %d for device type %d has been read; call GetLabel first",
     "The label file /etc/hardenix/label/Labels has no label of kind {1} for device type {2}."},
    {kLabelTooLong, "The label must not be longer than %d bytes",
     "The label is too long: it may have at most {1} bytes."},
    {kLabelHasLineBreak, "The label must not contain a line break",
     "A label cannot contain a line break."},
    {kRootcontextHasComma, "A rootcontext label must not contain \",\"",
     "A rootcontext label cannot contain a comma."},
    {kRowMisplaced,
     "The label file cannot be rewritten: its row line %d is keyed as device type %d",
     "The label file /etc/hardenix/label/Labels is damaged (its row {1} holds device type {2}), "
     "so no label can be changed until it is repaired."},
    {kScriptAbnormal, "Abnormal running status :%s\n",
     "The hardening script reported an abnormal running state."},
    {kScriptAuthentication, "Configuration / restore authentication failed :%s\n",
     "The hardening script could not configure or restore authentication."},
    {kScriptDiscretionaryAccess,
     "Configuration / restore of autonomous access control failed :%s\n",
     "The hardening script could not configure or restore discretionary access control."},
    {kScriptMandatoryAccess, "Failed to configure / restore tags and enforce access control :%s\n",
     "The hardening script could not configure or restore labels and mandatory access control."},
    {kScriptAudit, "Configuration / restore security audit failed :%s\n",
     "The hardening script could not configure or restore the security audit."},
    {kScriptIntegrity, "Failed to configure / restore data integrity :%s\n",
     "The hardening script could not configure or restore data integrity."},
    {kScriptConfidentiality, "Failed to configure / restore data confidentiality :%s\n",
     "The hardening script could not configure or restore data confidentiality."},
    {kScriptNetwork, "Failed to configure / restore network security :%s\n",
     "The hardening script could not configure or restore network security."},
    {kScriptRunSecurity, "Configuration / restore run security failed :%s\n",
     "The hardening script could not configure or restore run-time security."},
    {kScriptResources, "Failed to configure / restore resource utilization :%s\n",
     "The hardening script could not configure or restore resource limits."},
    {kScriptLoginAccess, "Failed to configure / restore user login access control :%s\n",
     "The hardening script could not configure or restore login access control."},
    {kScriptMeasurement, "Failed to configure / restore trusted metrics :%s\n",
     "The hardening script could not configure or restore trusted measurement."},
    {kScriptUnknownResult, "error output: %s\n",
     "The hardening script did not answer with a result code."},
    {kScriptExited, "exit status %d", "The hardening script failed with exit status {1}.", true},
    {kScriptKilled, "signal: %s", "The hardening script was ended by a signal ({1}).", true},
    {kScriptNotStarted, "start %s: %s", "The hardening script could not be started ({1}: {2}).",
     true},
    {kScriptNoPipe, "pipe: %s", "The hardening script could not be started ({1}).", true},
    {kScriptNoSystemd, "connect to systemd: %s",
     "The hardening script could not be started: systemd could not be reached.", true},
    {kScriptLost, "follow %s: %s",
     "The daemon lost sight of the hardening script ({1}), which may still be running; see "
     "RECOVERY in hardenix-daemon(8).",
     true},
    {kFileOpen, "open %s: %s", "The daemon could not open {1}: {2}."},
    {kFileStat, "stat %s: %s", "The daemon could not look at {1}: {2}."},
    {kFileRead, "read %s: %s", "The daemon could not read {1}: {2}."},
    {kFileWrite, "write %s: %s", "The daemon could not write {1}: {2}."},
    {kFileFsync, "fsync %s: %s", "The daemon could not flush {1} to disk: {2}."},
    {kFileRename, "rename %s: %s", "The daemon could not put the new {1} in place: {2}."},
    {kFileClose, "close %s: %s", "The daemon could not finish writing {1}: {2}."},
    {kFileSetOwner, "set owner and mode of %s: %s",
     "The daemon could not give {1} the owner and mode of the file it replaces: {2}."},
}};

// Each row sits at the index of its failure.
consteval bool rowsInOrder() {
  for (size_t i = 0; i < kErrorTexts.size(); ++i) {
    if (kErrorTexts[i].failure != i || kErrorTexts[i].sentence.empty()) return false;
  }
  return true;
}
static_assert(rowsInOrder(), "kErrorTexts: one row per Failure, in order, each with a sentence");

// The row's text as it goes on the bus, placeholders and all: with ": %s" for a run's end.
std::string BusFormat(const ErrorText& row);

// `format` with its placeholders replaced by `values` in order; a placeholder without a value
// is left out.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> values);

// The text of `failure` with `values` (strings or integers) in place of its placeholders; for a
// run's end, the part before the output.
template <class... Values>
std::string Text(Failure failure, const Values&... values) {
  const auto part = [](const auto& value) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(value)>>) {
      return std::to_string(value);
    } else {
      return std::string(value);
    }
  };
  return Fill(kErrorTexts[failure].format, {std::string_view(part(values))...});
}

// The bus text of a script that did not exit with status 0, or could not be run: how it ended
// (one of the run's ends above, "exit status 3") and its output.
inline std::string ScriptFailed(std::string_view howItEnded, std::string_view output) {
  return std::string(howItEnded) + ": " + std::string(output);
}

// The row whose text `text` is an instance of (its fixed beginning matches), or null.
const ErrorText* Recognize(std::string_view text);
// The values in `text` at the placeholders of `row`'s bus text, as far as they can be told
// apart: each runs up to the fixed text that follows its placeholder.
std::vector<std::string> ValuesIn(const ErrorText& row, std::string_view text);

// Enable: the hardening script's result codes (its whole output, newlines left out) and the
// failure each stands for. "0" is success; any other code is kScriptUnknownResult.
inline constexpr std::string_view kScriptSuccess = "0";
struct ScriptResultCode {
  std::string_view code;
  Failure failure;
};
inline constexpr std::array<ScriptResultCode, 12> kScriptResults = {{
    {"1", kScriptAbnormal},
    {"-100", kScriptAuthentication},
    {"-200", kScriptDiscretionaryAccess},
    {"-300", kScriptMandatoryAccess},
    {"-400", kScriptAudit},
    {"-500", kScriptIntegrity},
    {"-600", kScriptConfidentiality},
    {"-700", kScriptNetwork},
    {"-800", kScriptRunSecurity},
    {"-900", kScriptResources},
    {"-1000", kScriptLoginAccess},
    {"-1100", kScriptMeasurement},
}};

}  // namespace hardenix::protocol
