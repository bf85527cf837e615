// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads the "Threads:", "VmRSS:" and "VmHWM:" lines of /proc/<pid>/status and counts
// /proc/<pid>/fd.
#include "tests/reliability/proc_status.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hardenix::reliability {

// Takes a snapshot of a process from procfs, and restarts the kernel's peak counter so that later
// snapshots show only the peak reached since. Nothing is kept between calls, so each one reads the
// process afresh.
std::optional<ProcStatus> ReadProcStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcStatus status;
  bool sawThreads = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Threads:") sawThreads = static_cast<bool>(fields >> status.threads);
    if (key == "VmRSS:") fields >> status.rssKiB;
    if (key == "VmHWM:") fields >> status.peakRssKiB;
  }
  // The memory lines are optional: when one is missing, its field stays 0.
  if (!sawThreads) return std::nullopt;
  std::error_code error;
  // With the error_code overloads, a process that ends during the walk stops the count instead of
  // throwing.
  for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && fd != end; fd.increment(error)) {
    ++status.fds;
  }
  return status;
}

// Writing 5 to clear_refs resets the peak (proc(5)).
bool ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  // Pushes the buffered text to the kernel now, so a refused write shows in the stream state
  // tested next.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace hardenix::reliability
