// SPDX-License-Identifier: LGPL-2.1-or-later
// End-to-end test ground: the real hardenix-daemon binary in a private mount namespace on a
// private dbus-daemon, with a fake polkit authority and a fake hardening script, and a client
// connection that calls the daemon and counts its Receipt signals.
//
//   class MyTest : public e2e::DaemonTest {};
//   TEST_F(MyTest, X) {
//     box_.PutFile(e2e::kStateFile, "close");
//     StartDaemon();
//     e2e::Answer a = Call("Enable", {true, false, "a", "b", "c"});
//     EXPECT_EQ(a.error, "");
//     EXPECT_EQ(LogMessagesSince(0), ...);
//   }
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hardenix/bus/connection.h"
#include "protocol/bus_names.h"
#include "tests/support/caller.h"
#include "tests/support/fake_authority.h"
#include "tests/support/fake_script.h"
#include "tests/support/namespace_runner.h"
#include "tests/support/private_bus.h"

namespace hardenix::e2e {

using protocol::kBusName;
using protocol::kInterfaceName;
using protocol::kObjectPath;
inline constexpr char kUnnamed[] = "com.velmor.DBus.Error.Unnamed";
inline constexpr char kStateFile[] = "/etc/hardenix/state/Enable";
inline constexpr char kLabelFile[] = "/etc/hardenix/label/Labels";
inline constexpr char kLogDir[] = "/var/log/velmor/hardenix";
inline constexpr char kLogFile[] = "/var/log/velmor/hardenix/hardenix-daemon.log";
inline constexpr auto kCallTimeout = std::chrono::seconds(60);

// What a call got back: the out-values, or an error name with its message.
struct Answer {
  std::vector<bus::Variant> out;
  std::string errorName;  // empty on success
  std::string errorText;

  bool ok() const { return errorName.empty(); }
  // The out-value at i as a string ("" when it is not one).
  std::string Str(size_t i) const;
};

// One record of the daemon's log.
struct LogRecord {
  std::string stamp;  // "YYYY/MM/DD HH:MM:SS"
  std::string file;   // base name of the source file
  int line = 0;
  std::string message;  // without the record's final newline
};
// Splits log text into records; a record runs to the next line that starts with a time stamp.
std::vector<LogRecord> ParseLog(const std::string& text);

// Calls `member` of the daemon's interface on `conn` and waits for the answer.
Answer CallDaemon(bus::Connection& conn, const std::string& member, std::vector<bus::Variant> args);
// The same without waiting and without a time limit (the test decides when the answer is due).
std::future<Answer> CallDaemonAsync(bus::Connection& conn, const std::string& member,
                                    std::vector<bus::Variant> args);

// The Enable arguments.
std::vector<bus::Variant> EnableArgs(bool enable, bool deleteadm = false,
                                     const std::string& sysadm = "sys-pw",
                                     const std::string& secuadm = "secu-pw",
                                     const std::string& audadm = "aud-pw");

// The fixture: a bus, a sandbox, a fake authority that says yes and a fake script that prints
// "0\n"; the test puts its files, then starts the daemon.
class DaemonTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the daemon and waits for "dbus success" and the name; then connects the client.
  void StartDaemon(std::vector<std::string> env = {});
  // Starts the daemon binary without waiting.
  std::unique_ptr<support::Process> RunDaemon(std::vector<std::string> env = {});

  Answer Call(const std::string& member, std::vector<bus::Variant> args = {});
  Answer Enable(bool enable) { return Call("Enable", EnableArgs(enable)); }

  // The daemon's log records, all or from index `first` on.
  std::vector<LogRecord> Log() const;
  std::vector<std::string> LogMessagesSince(size_t first) const;
  // Waits until a record with exactly this message exists.
  bool WaitForLogMessage(const std::string& message, std::chrono::milliseconds timeout) const;

  // Changes or removes a file inside the running daemon's namespace.
  void WriteState(const std::string& state);
  void RemoveInside(const std::string& path);
  std::string State() const { return box_.ReadFile(kStateFile); }

  // Receipt signals the client has received so far (each checked to carry exactly true).
  int Receipts() const { return receipts_.load(); }
  int MalformedReceipts() const { return malformedReceipts_.load(); }

  // Calls `member` as uid 65534 from a child process with its own connection; the result code is
  // 0 on success, 1 on an error reply ("<name>|<text>" in the text), 2 without a connection.
  support::CallerResult CallAsNobody(const std::string& member, std::vector<bus::Variant> args);

  bool fakeAuthority_ = true;  // subclasses that bring the real polkitd turn it off
  // The daemon program; subclasses may run the one linked with short bounds instead.
  std::string daemonPath_ = HARDENIX_DAEMON_PATH;
  std::unique_ptr<support::PrivateBus> bus_;
  support::Sandbox box_;
  std::unique_ptr<support::FakeAuthority> authority_;
  support::FakeScript script_;
  std::unique_ptr<support::Process> daemon_;
  std::shared_ptr<bus::Connection> client_;

 private:
  void Subscribe();
  std::atomic<int> receipts_{0};
  std::atomic<int> malformedReceipts_{0};
};

}  // namespace hardenix::e2e
