// SPDX-License-Identifier: LGPL-2.1-or-later
// Whole-file reads and crash-safe whole-file replacement.
//
// WriteFileAtomic never leaves a half-written or missing file behind: the new content goes to a
// temporary file in the same folder, is flushed to disk and then renamed over the old file, so
// a reader sees either the old content or the new one, and a crash, a kill or a full disk at
// any moment leaves the old file intact. The writer holds an exclusive flock on its temporary
// file until it is renamed, so RemoveStaleTemps can tell the leftovers of a killed writer from
// the file of a live one. The replacement keeps the old file's permission bits
// and owner; a file that did not exist is created with the mode the caller gives (reduced by
// the umask).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "hardenix/bus/error.h"
#include "hardenix/bus/message.h"
#include "protocol/error_texts.h"

namespace hardenix::os {

// Reads the whole file. The error text names the operation, the path and the system's reason.
// A reader that may not wait (MayWait::kNo) opens the file without waiting and reads it only
// when it is a plain file: anything else (a pipe, a device, a folder), whose reads may wait,
// gives std::nullopt, and is left to a reader that may. A reader that may wait always gets a
// result. A plain file is read until a short read past the size it had: open, fstat, read and
// close.
std::optional<bus::Result<std::string>> ReadWholeFile(const std::string& path,
                                                      bus::MayWait mayWait);

// Why WriteFileAtomic failed: before any content was written (the old file could not be
// examined or the temporary file not be made ready), while writing and installing it (the old
// file is unchanged), or after the rename, when the folder could not be flushed (the new
// content is in place but may not survive a crash).
struct WriteFailure {
  enum class Stage { kOpen, kWrite, kSync };
  Stage stage;
  bus::Error error;
};

// Replaces `path` with `content`. On failure the old file is unchanged and the temporary file
// removed.
std::optional<WriteFailure> WriteFileAtomic(const std::string& path, std::string_view content,
                                            mode_t newFileMode);

// Removes the temporary files that writers of `path` killed before their rename left beside
// it; those of writers still at work are left alone. Returns how many were removed.
int RemoveStaleTemps(const std::string& path);

// The error of file step `step` (one of protocol::kFileOpen…kFileSetOwner) on `path`:
// "<step> <path>: <reason for errnum>", the form of every file error of this module.
bus::Error FileError(protocol::Failure step, const std::string& path, int errnum);

}  // namespace hardenix::os
