// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading the switch records with sd-journal.
#include "hardenixctl/journal.h"

#include <pwd.h>
#include <systemd/sd-journal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

namespace hardenix::ctl {
namespace {

// Turns matching journal entries into SwitchRecord values and formats them for display.
// ReadSwitches opens a journal, narrows it to one message id, then either steps back once from the
// end or walks forward through the matches. The cursor inside the sd_journal handle is shared
// state: current and field read whichever entry it stands on, so they are called only after a
// successful step. The handle is owned by a unique_ptr, whose deleter here closes it on every
// return path.
struct JournalCloser {
  void operator()(sd_journal* j) const { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

// The sd-journal calls return a negated errno, so the sign is flipped back for strerror: -ENOENT
// becomes "No such file or directory".
bus::Error journalError(const std::string& what, int negativeErrno) {
  return bus::Error::Failed(what + ": " + std::strerror(-negativeErrno));
}

bus::Result<Journal> open(const std::string& directory) {
  sd_journal* j = nullptr;
  const int r = directory.empty() ? sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
                                  : sd_journal_open_directory(&j, directory.c_str(), 0);
  if (r < 0) return journalError("cannot open the journal", r);
  Journal journal(j);
  // Files this user may not read are skipped silently; without any, there is nothing to see.
  uint64_t bytes = 0;
  if (sd_journal_get_usage(j, &bytes) < 0 || bytes == 0) {
    return bus::Error::Failed("no journal files are readable");
  }
  return journal;
}

// The value of field `name` of the current entry, "" when it has none.
std::string field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t size = 0;
  // The library hands back the whole "NAME=value" entry, not null-terminated and valid only until
  // the next read, hence the copy. Cutting at the first '=' keeps later ones: "X=a=b" gives "a=b".
  if (sd_journal_get_data(j, name, &data, &size) < 0) return "";
  std::string_view entry(static_cast<const char*>(data), size);
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? "" : std::string(entry.substr(eq + 1));
}

template <class Number>
Number numberField(sd_journal* j, const char* name) {
  const std::string text = field(j, name);
  Number value = 0;
  // A missing field, text without leading digits or an out-of-range number leaves the value at 0;
  // "12x" gives 12.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

SwitchRecord current(sd_journal* j) {
  SwitchRecord record;
  (void)sd_journal_get_realtime_usec(j, &record.timeUsec);
  record.uid = numberField<uid_t>(j, "HARDENIX_CALLER_UID");
  record.pid = numberField<pid_t>(j, "HARDENIX_CALLER_PID");
  record.command = field(j, "HARDENIX_CALLER_COMM");
  record.direction = field(j, "HARDENIX_DIRECTION");
  record.outcome = field(j, "HARDENIX_OUTCOME");
  return record;
}

}  // namespace

bus::Result<std::vector<SwitchRecord>> ReadSwitches(const JournalQuery& query) {
  auto journal = open(query.directory);
  if (!journal) return journal.error();
  sd_journal* j = journal->get();
  const std::string match = std::string("MESSAGE_ID=") + kSwitchMessageId;
  // Must come before the stepping below, which then visits only entries with this id.
  if (int r = sd_journal_add_match(j, match.data(), match.size()); r < 0) {
    return journalError("cannot filter the journal", r);
  }
  std::vector<SwitchRecord> records;
  if (query.newestOnly) {
    if (int r = sd_journal_seek_tail(j); r < 0) return journalError("cannot read the journal", r);
    // Seeking to the tail selects no entry; stepping back lands on the newest match. With no match
    // the result is an empty list, not an error.
    if (sd_journal_previous(j) > 0) records.push_back(current(j));
    return records;
  }
  int r = 0;
  while ((r = sd_journal_next(j)) > 0) records.push_back(current(j));
  // 0 means the end was reached; a negative value discards the records gathered so far.
  if (r < 0) return journalError("cannot read the journal", r);
  return records;
}

std::string LocalTime(uint64_t timeUsec) {
  const time_t seconds = time_t(timeUsec / 1000000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "";
  return text;
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  // An unknown uid also returns 0 but leaves found null, so both are tested. The name points into
  // buf and is copied into the returned string.
  if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

json::Value ToJson(const SwitchRecord& record) {
  using json::Value;
  return Value::Object({
      {"time_usec", Value::Number(int64_t(record.timeUsec))},
      {"time", Value::String(LocalTime(record.timeUsec))},
      {"uid", Value::Number(record.uid)},
      {"user", Value::String(UserName(record.uid))},
      {"pid", Value::Number(record.pid)},
      {"command", Value::String(record.command)},
      {"direction", Value::String(record.direction)},
      {"outcome", Value::String(record.outcome)},
  });
}

}  // namespace hardenix::ctl
