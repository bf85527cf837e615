// SPDX-License-Identifier: LGPL-2.1-or-later
// Test support: a real systemd-journald of the test's own. It runs as a plain process, without
// systemd: it makes its sockets itself when none are handed to it. It runs in a Sandbox whose
// /run/systemd and /run/log are folders of the test, so its sockets (/run/systemd/journal/…)
// and its volatile journal (/run/log/journal) are the test's and the host's journal, if any,
// is neither seen nor written. A program runs beside it in a Sandbox that BindInto gave the
// same /run/systemd: sd_journal_send there reaches this journald. It reads no kernel messages,
// joins no audit group and changes no audit setting (its bounding set lacks the audit
// capabilities), and logs about itself to its standard error.
//
//   SKIP_WITHOUT_JOURNALD();
//   auto journald = support::Journald::Start();
//   journald->BindInto(box);                          // before box.Run(...)
//   auto entries = journald->WaitForEntries("MESSAGE_ID=…", 2, 20s);
//   EXPECT_EQ(entries[0].at("PRIORITY"), "5");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/namespace_runner.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace hardenix::support {

class Journald {
 public:
  static constexpr const char* kProgram = "/lib/systemd/systemd-journald";

  // Empty when journald can be run here (installed, and the sandbox works); else why not.
  static std::string UnsupportedReason();

  // Starts journald and waits until its native socket is there. Aborts on failure.
  static std::unique_ptr<Journald> Start();

  // Makes every later run of `box` see this journald's /run/systemd.
  void BindInto(Sandbox& box) const;

  // One journal entry: its fields, names to values (the last value of a repeated field).
  using Entry = std::map<std::string, std::string>;
  // The entries with the field "NAME=value" `match`, oldest first, as far as written so far.
  std::vector<Entry> Entries(const std::string& match) const;
  // Waits until at least `count` entries match, then gives them all; fewer after the timeout.
  std::vector<Entry> WaitForEntries(const std::string& match, size_t count,
                                    std::chrono::milliseconds timeout) const;
  // The whole journal as `journalctl -o export` prints it: every field of every entry.
  std::string Export() const;
  // Ends journald and removes its socket, as on a system without a journal; what it wrote
  // stays readable.
  void Stop();

  Process& process() { return *process_; }

 private:
  Journald() = default;
  std::string journalDir() const { return dir_ / "run-log/journal"; }

  TempDir dir_{"hardenix-journal-"};
  Sandbox box_;
  std::unique_ptr<Process> process_;
};

}  // namespace hardenix::support

// Skips the current test when journald cannot run here.
#define SKIP_WITHOUT_JOURNALD()                                                       \
  do {                                                                                \
    if (const std::string why = support::Journald::UnsupportedReason(); !why.empty()) \
      GTEST_SKIP() << "needs systemd-journald: " << why;                              \
  } while (0)
