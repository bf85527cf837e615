// SPDX-License-Identifier: LGPL-2.1-or-later
// Plain sentences for the errors a call to the hardening daemon can end with.
//
// The daemon answers every failure with one fixed text (some end in a newline, two use a
// full-width colon, several are terse), and the bus answers with error names when the daemon
// cannot be reached. The client shows the user a sentence that says what went wrong and, with
// --verbose, the exact error as it came over the bus.
#pragma once

#include <string>

#include "hardenix/bus/error.h"

namespace hardenix::ctl {

// A sentence for `err`: a known daemon text or bus error explained, any other text as it is
// (without a final newline).
std::string Explain(const bus::Error& err);

// The error exactly as received: "<error name>: \"<text, C-escaped>\"" for a bus error, else the
// text (C-escaped).
std::string RawError(const bus::Error& err);

}  // namespace hardenix::ctl
