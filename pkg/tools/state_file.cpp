// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening state file: reading and validating the state word, replacing it atomically.
#include "pkg/tools/state_file.h"

#include <array>

#include "pkg/tools/file_io.h"
#include "pkg/tools/paths.h"

namespace tools {
namespace {

constexpr mode_t kNewStateFileMode = 0700;

}  // namespace

EnhanceStatus GetEnhanceStatus() {
  bus::Result<std::string> content = ReadWholeFile(GetPaths().stateFile);
  if (!content) return {content.error(), kStateClose};
  const std::array<std::string, 4> words = {kStateOpen, kStateClose, kStateOpening, kStateClosing};
  if (isInList(*content, words)) return {std::nullopt, *content};
  return {bus::Err::Msg("Invalid error status\n"), kStateClose};
}

bus::MaybeErr ModifyEnhanceStatus(const std::string& state) {
  const std::optional<WriteFailure> failure =
      WriteFileAtomic(GetPaths().stateFile, state, kNewStateFileMode);
  if (!failure) return std::nullopt;
  if (failure->stage == WriteFailure::Stage::kOpen) {
    return bus::Err::Msg("Failed to modify the third-level reinforcement state\n");
  }
  return failure->error;
}

}  // namespace tools
