// SPDX-License-Identifier: LGPL-2.1-or-later
// The hardening state file: reading and validating the state word, replacing it atomically.
#include "pkg/tools/state_file.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "pkg/tools/file_io.h"
#include "pkg/tools/wire_errors.h"

namespace tools {
namespace {

// Turns the state file's content into a checked state word and back. Both readers go through
// statusOf, so a failed read and an unknown word each come back as an error paired with
// kStateClose: check the error before using the state. The writer does not check its word, so a
// wrong one shows only at the next read.
constexpr mode_t kNewStateFileMode = 0700;

HardeningState statusOf(bus::Result<std::string> content) {
  if (!content) return {content.error(), kStateClose};
  const std::array<std::string_view, 4> words = {kStateOpen, kStateClose, kStateOpening,
                                                 kStateClosing};
  // The whole content must match; empty content fails too.
  if (std::ranges::find(words, *content) != words.end()) return {std::nullopt, *content};
  return {bus::Err::Msg("Invalid error status\n"), kStateClose};
}

}  // namespace

HardeningState ReadHardeningState(const std::string& stateFile) {
  return statusOf(ReadWholeFile(stateFile));
}

std::optional<HardeningState> ReadHardeningStateAtOnce(const std::string& stateFile) {
  std::optional<bus::Result<std::string>> content = ReadPlainFile(stateFile);
  // No answer from ReadPlainFile stays distinct from a failed read.
  if (!content) return std::nullopt;
  return statusOf(std::move(*content));
}

bus::Result<void> WriteHardeningState(const std::string& stateFile, const std::string& state) {
  const std::optional<WriteFailure> failure = WriteFileAtomic(stateFile, state, kNewStateFileMode);
  if (!failure) return {};
  // Later stages keep their own error text.
  if (failure->stage == WriteFailure::Stage::kOpen) {
    return bus::Err::Msg(wire::Text(wire::kMarkFailed));
  }
  return failure->error;
}

}  // namespace tools
