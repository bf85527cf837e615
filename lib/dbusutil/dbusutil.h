// SPDX-License-Identifier: LGPL-2.1-or-later
// The framework's own diagnostics: a debug logger and the stop for programming faults.
//
// The debug logger writes to standard error only when DEBUG_DBUSUTIL was exactly "1" when the
// process started (the variable is read once, during static initialisation, before anything
// else of the framework runs). Each line is
//   [dbusutil]<source file base name>:<line>: <message>\n
// Use it through DBUSUTIL_DEBUG(format, ...) with printf-style arguments.
#pragma once

#include <string>

namespace hardenix::dbusutil {

// Whether the debug logger writes (DEBUG_DBUSUTIL was "1" at start-up).
bool DebugEnabled();

// Writes one debug line for the call at file:line; does nothing when the logger is off.
void DebugLog(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A programming fault of code using the framework (for example an exported type whose metadata
// lacks an argument name): prints `message` and a newline to standard error and aborts.
[[noreturn]] void Fatal(const std::string& message);

}  // namespace hardenix::dbusutil

#define DBUSUTIL_DEBUG(...) ::hardenix::dbusutil::DebugLog(__FILE__, __LINE__, __VA_ARGS__)
