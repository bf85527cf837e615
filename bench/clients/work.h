// SPDX-License-Identifier: LGPL-2.1-or-later
// What one run of a benchmark client does, the same for every library: `calls N` makes N
// synchronous Status calls to the hardening object; `signals M` subscribes to the emitter's
// Tick, calls Emit(M) and waits until M signals have arrived. The client then prints the
// count and the last text it got (the last status or Tick argument), "0 -" when the count is 0.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace hardenix::bench {

struct ClientWork {
  bool signals = false;
  uint32_t count = 0;
};

inline std::optional<ClientWork> ParseClientWork(int argc, char** argv) {
  if (argc != 3) return std::nullopt;
  const std::string kind = argv[1];
  if (kind != "calls" && kind != "signals") return std::nullopt;
  return ClientWork{kind == "signals", static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10))};
}

inline int ReportClientWork(uint32_t count, const std::string& last) {
  std::printf("%u %s\n", count, count ? last.c_str() : "-");
  return 0;
}

inline int ClientUsage(const char* program) {
  std::fprintf(stderr, "usage: %s calls|signals COUNT\n", program);
  return 2;
}

}  // namespace hardenix::bench
