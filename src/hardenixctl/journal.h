// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon's switch records in the journal, as hardenixctl status and history show them.
//
// hardenix-daemon writes one journal entry per Enable call that reaches a decision, with
// MESSAGE_ID kSwitchMessageId and HARDENIX_* fields (who asked, which way, what came of it).
// This reads them back through sd-journal: from the system journal, or from the journal files
// of one directory (--directory, as journalctl -D).
//
//   auto records = ctl::ReadSwitches({.directory = "", .newestOnly = true});
//   if (records && !records->empty()) Show(records->back());
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hardenix/bus/error.h"
#include "hardenixctl/json.h"

namespace hardenix::ctl {

inline constexpr char kSwitchMessageId[] = "d97551085eb0422da996cdb03a5c5ac8";

struct SwitchRecord {
  uint64_t timeUsec = 0;  // realtime, microseconds since the epoch
  uid_t uid = 0;
  pid_t pid = 0;
  std::string command;    // the caller's comm, may be empty
  std::string direction;  // "on" or "off"
  std::string outcome;    // switched, unchanged, refused, failed or busy
};

struct JournalQuery {
  std::string directory;  // empty: the system journal of this machine
  bool newestOnly = false;
};

// The switch records, oldest first. An error when no journal could be opened or read at all
// (none there, or none this user may read).
bus::Result<std::vector<SwitchRecord>> ReadSwitches(const JournalQuery& query);

// "YYYY-MM-DD HH:MM:SS TZ" in local time.
std::string LocalTime(uint64_t timeUsec);
// The account name of `uid`, or the number when it has none.
std::string UserName(uid_t uid);

// The record as agreed for scripts: time_usec, time, uid, user, pid, command, direction and
// outcome.
json::Value ToJson(const SwitchRecord& record);

}  // namespace hardenix::ctl
