// SPDX-License-Identifier: LGPL-2.1-or-later
#include "dbusutil/dbusutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hardenix::dbusutil {
namespace {

bool readDebugSwitch() {
  const char* value = std::getenv("DEBUG_DBUSUTIL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Read during static initialisation, so the setting is fixed before main() runs.
const bool debugEnabled = readDebugSwitch();

const char* baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

bool DebugEnabled() {
  return debugEnabled;
}

void DebugLog(const char* file, int line, const char* format, ...) {
  if (!debugEnabled) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // One fprintf call, so concurrent lines are not interleaved.
  std::fprintf(stderr, "[dbusutil]%s:%d: %s\n", baseName(file), line, message);
}

void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace hardenix::dbusutil
