// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a real systemd-journald in a sandbox of the test's own and reads what it wrote.
#include "tests/support/journald.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "tests/support/command.h"

namespace hardenix::support {
namespace {

// Start runs journald through this program to take the audit capabilities out of its bounding set.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kJournalctl = "/usr/bin/journalctl";

// Only what the tests write, in memory-backed files of a bounded size; nothing forwarded.
constexpr char kConfig[] =
    "[Journal]\n"
    "Storage=volatile\n"
    "ReadKMsg=no\n"
    "RuntimeMaxUse=16M\n"
    "ForwardToSyslog=no\n"
    "ForwardToKMsg=no\n"
    "ForwardToConsole=no\n"
    "ForwardToWall=no\n";

// Lets a unique_ptr own the journal, so Entries closes it on return and also when building the
// list throws.
struct JournalClose {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};
using JournalHandle = std::unique_ptr<sd_journal, JournalClose>;

// Turns the entry at the journal's current position into a map. Each item comes as "NAME=value"
// with a length and no terminator, and is split at the first '=', so "MESSAGE=a=b" gives "a=b" for
// MESSAGE.
Journald::Entry readEntry(sd_journal* journal) {
  Journald::Entry entry;
  const void* data = nullptr;
  size_t length = 0;
  SD_JOURNAL_FOREACH_DATA(journal, data, length) {
    const std::string field(static_cast<const char*>(data), length);
    const size_t equals = field.find('=');
    if (equals != std::string::npos) entry[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return entry;
}

// A missing path counts as no socket, so Start can poll with this before journald has made
// anything.
bool isSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string Journald::UnsupportedReason() {
  for (const char* program : {kProgram, kSetpriv, kJournalctl}) {
    if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
  }
  return Sandbox::UnsupportedReason();
}

// The folders and the configuration must exist before Run: a bind mount needs its source, and
// journald reads its configuration as it starts.
std::unique_ptr<Journald> Journald::Start() {
  std::unique_ptr<Journald> journald(new Journald());
  WriteFile(journald->dir_ / "run-systemd/journald.conf.d/test.conf", kConfig);
  std::filesystem::create_directories(journald->journalDir());
  journald->BindInto(journald->box_);
  // This bind is not part of BindInto, so other sandboxes share the sockets but not the journal
  // files.
  journald->box_.AddBind(journald->dir_ / "run-log", "/run/log");
  // setpriv replaces itself with journald, so process_ is journald itself and the SIGTERM from
  // Stop reaches it directly. The log target sends its own messages to standard error, which the
  // failure below prints.
  journald->process_ = journald->box_.Run(
      {kSetpriv, "--bounding-set=-audit_control,-audit_read,-audit_write", kProgram},
      {"SYSTEMD_LOG_TARGET=console"});
  // The same socket that programs see as /run/systemd/journal/socket, looked at from the host side
  // of the bind.
  const std::string socket = journald->dir_ / "run-systemd/journal/socket";
  if (!PollUntil(std::chrono::seconds(30), [&] { return isSocket(socket); })) {
    Die("journald made no socket: " + journald->process_->Stderr());
  }
  return journald;
}

void Journald::BindInto(Sandbox& box) const {
  box.AddBind(dir_ / "run-systemd", "/run/systemd");
}

std::vector<Journald::Entry> Journald::Entries(const std::string& match) const {
  sd_journal* opened = nullptr;
  // The sd-journal calls return a negative errno on failure, hence strerror(-r).
  if (const int r = sd_journal_open_directory(&opened, journalDir().c_str(), 0); r < 0) {
    Die("cannot open the journal in " + journalDir() + ": " + std::strerror(-r));
  }
  const JournalHandle journal(opened);
  if (const int r = sd_journal_add_match(journal.get(), match.data(), match.size()); r < 0) {
    Die("bad journal match " + match + ": " + std::strerror(-r));
  }
  std::vector<Entry> entries;
  SD_JOURNAL_FOREACH(journal.get()) entries.push_back(readEntry(journal.get()));
  return entries;
}

std::vector<Journald::Entry> Journald::WaitForEntries(const std::string& match, size_t count,
                                                      std::chrono::milliseconds timeout) const {
  std::vector<Entry> entries;
  (void)PollUntil(timeout, [&] {
    // Each try opens and reads the journal anew and replaces the list, so after a timeout the last
    // result is what the caller gets.
    entries = Entries(match);
    return entries.size() >= count;
  });
  return entries;
}

std::string Journald::Export() const {
  // Reads the files and does not ask the daemon, so it also works after Stop.
  const CommandResult exported =
      RunCommand({kJournalctl, "--directory=" + journalDir(), "--output=export"});
  if (exported.status != 0) Die("journalctl failed: " + exported.errors);
  return exported.output;
}

void Journald::Stop() {
  (void)process_->Signal(SIGTERM);
  if (!process_->WaitExit(std::chrono::seconds(30))) Die("journald did not end on SIGTERM");
  // Removed only after the exit, and in the shared folder, so it vanishes for the sandboxes bound
  // to it as well.
  std::filesystem::remove(dir_ / "run-systemd/journal/socket");
}

}  // namespace hardenix::support
