// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening state file: reading and validating the state word, replacing it atomically.
#include "hardening/state_file.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "os/file_io.h"
#include "protocol/error_texts.h"

namespace hardenix::hardening {
namespace {

constexpr mode_t kNewStateFileMode = 0700;

// Pairs the word with an error, and falls back to kStateClose on a failed read as well as on an
// unknown word, so callers must check the error before relying on the state.
HardeningState statusOf(bus::Result<std::string> content) {
  if (!content) return {content.error(), kStateClose};
  const std::array<std::string_view, 4> words = {kStateOpen, kStateClose, kStateOpening,
                                                 kStateClosing};
  // The whole content must equal one of the words: "opening" passes, "opening" plus a newline does
  // not.
  if (std::ranges::find(words, *content) != words.end()) return {{}, *content};
  return {bus::Error::Failed("Invalid error status\n"), kStateClose};
}

}  // namespace

std::optional<HardeningState> ReadHardeningState(const std::string& stateFile,
                                                 bus::MayWait mayWait) {
  std::optional<bus::Result<std::string>> content = os::ReadWholeFile(stateFile, mayWait);
  // No result at all stays distinct from a failed read, which comes back as a state carrying an
  // error.
  if (!content) return std::nullopt;
  return statusOf(std::move(*content));
}

// Does not check `state`: a word outside the four is written as given and rejected only by the
// next read.
bus::Result<void> WriteHardeningState(const std::string& stateFile, const std::string& state) {
  const std::optional<os::WriteFailure> failure =
      os::WriteFileAtomic(stateFile, state, kNewStateFileMode);
  if (!failure) return {};
  if (failure->stage == os::WriteFailure::Stage::kOpen) {
    return bus::Error::Failed(protocol::Text(protocol::kMarkFailed));
  }
  return failure->error;
}

}  // namespace hardenix::hardening
