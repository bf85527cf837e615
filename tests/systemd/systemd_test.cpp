// SPDX-License-Identifier: LGPL-2.1-or-later
// The installed daemon under the real systemd: bus activation through dbus.service starts it
// as hardenix-daemon.service with the unit's sandbox applied, and in that sandbox it still does
// all it must (its log, the label file with its owner and bits kept, the SELinux lookup with
// the library's own answers, Enable through the real polkitd). Enable runs the hardening
// script as a transient unit of its own, outside the sandbox, and its output and end reach the
// caller as they always have; a stopped daemon lets the run finish; with a journal there, its
// audit records reach it. Each test boots a systemd of its own (BootedSystemd), which leaves
// the host as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "protocol/bus_names.h"
#include "tests/support/regex.h"
#include "tests/support/temp_dir.h"
#include "tests/systemd/booted_systemd.h"

namespace hardenix::systemd_test {
namespace {

using protocol::kBusName;
using protocol::kObjectPath;
constexpr char kUnit[] = "hardenix-daemon.service";
constexpr char kLabelFile[] = "/etc/hardenix/label/Labels";
constexpr char kLogFile[] = "/var/log/velmor/hardenix/hardenix-daemon.log";
constexpr char kStateFile[] = "/etc/hardenix/state/Enable";
constexpr char kScript[] = "/etc/hardenix/script/hardenix.sh";
// Where the test's hardening script records its arguments, capabilities and cgroup: a file the
// daemon's sandbox could not write.
constexpr char kRunRecord[] = "/etc/hardenix/run-record";
// The unit's bounding set: CAP_CHOWN, CAP_FOWNER and CAP_FSETID.
constexpr char kDaemonCapabilities[] = "0000000000000019";

// Calls Enable on the booted system's bus as root, through the real polkitd, and prints what
// came back byte for byte: "receipts=" and the Receipt signals seen before the reply, then
// "reply" or "error" and the error's text.
constexpr char kEnableClient[] = R"(
import dbus, dbus.mainloop.glib, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name, path = 'com.velmor.daemon.Hardenix', '/com/velmor/daemon/Hardenix'
bus = dbus.SystemBus()
receipts, outcome, loop = [], [], GLib.MainLoop()
bus.add_signal_receiver(lambda r: receipts.append(str(bool(r))), signal_name='Receipt',
                        dbus_interface=name, path=path)
def replied(*_): outcome.append('reply\n'); loop.quit()
def failed(e): outcome.append('error\n' + e.get_dbus_message()); loop.quit()
bus.get_object(name, path, introspect=False).Enable(
    sys.argv[1] == 'true', False, *sys.argv[2:5], dbus_interface=name,
    reply_handler=replied, error_handler=failed, timeout=600)
loop.run()
sys.stdout.write('receipts=' + ','.join(receipts) + '\n' + outcome[0])
)";
// The passwords handed to every Enable: each reaches the script as one argument, unchanged.
const std::vector<std::string> kPasswords = {"sys pw", "secu'pw\"", "aud $pw"};

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SYSTEMD_BOOT();
    system_ = BootedSystemd::Boot();
  }

  // A method of the daemon's object through busctl, as a user of the booted system calls it:
  // its reply as busctl prints it, or "failed: <error text>".
  std::string Call(const std::vector<std::string>& methodAndArgs) const {
    std::vector<std::string> argv = {"busctl", "call", kBusName, kObjectPath, kBusName};
    argv.insert(argv.end(), methodAndArgs.begin(), methodAndArgs.end());
    const auto r = system_->Run(argv);
    std::string text = r.status == 0 ? r.output : "failed: " + r.errors;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // One line of /proc/<pid>/status of the booted system ("CapEff" -> "0000000000000019").
  std::string StatusField(pid_t pid, const std::string& field) const {
    std::istringstream status(system_->ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field + ":\t", 0) == 0) return line.substr(field.size() + 2);
    }
    return "";
  }
  void Mkdir(const std::string& path) const {
    ASSERT_EQ(system_->Run({"mkdir", "-p", path}).status, 0) << path;
  }
  std::string ProblemText() const { return "\nsystemd's log:\n" + system_->Log(); }

  // The hardening script: records what the daemon gave it (kRunRecord), then runs `body`.
  void PutScript(const std::string& body) const {
    support::WriteFile(system_->HostPath(kScript),
                       "{ printf '%s\\n' \"$@\"; grep '^CapEff:' /proc/self/status; "
                       "cat /proc/self/cgroup; } >" +
                           std::string(kRunRecord) + "\n" + body + "\n",
                       0755);
  }
  // The Enable client's command line (kEnableClient).
  std::vector<std::string> EnableCommand(bool enable) const {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kEnableClient,
                                     enable ? "true" : "false"};
    argv.insert(argv.end(), kPasswords.begin(), kPasswords.end());
    return argv;
  }
  // What Enable gave: "receipts=...\nreply\n" or "receipts=...\nerror\n<error text>".
  std::string Enable(bool enable) const {
    const auto r = system_->Run(EnableCommand(enable));
    return r.status == 0 ? r.output : "client failed: " + r.errors;
  }
  std::string State() const { return system_->ReadFile(kStateFile); }
  // Starts Enable(true) in client_ with a script that waits for ReleaseRun, and waits until the
  // run has begun (the state is marked).
  void StartHeldEnable() {
    Mkdir("/etc/hardenix/script");
    PutScript("while [ ! -e /etc/hardenix/release ]; do sleep 0.1; done; echo 0");
    client_ = system_->Start(EnableCommand(true));
    ASSERT_TRUE(support::PollUntil(std::chrono::seconds(30), [&] { return State() == "opening"; }))
        << ProblemText();
  }
  void ReleaseRun() const { support::WriteFile(system_->HostPath("/etc/hardenix/release"), ""); }

  // An Enable client running beside the test; it goes after the booted system, whose end
  // ends it, should the test fail while it waits for its answer.
  std::unique_ptr<support::Process> client_;
  std::unique_ptr<BootedSystemd> system_;
};

TEST_F(SystemdTest, BusActivationStartsTheDaemonAsASandboxedService) {
  for (const char* dir : {"/etc/hardenix/label", "/etc/hardenix/script"}) Mkdir(dir);
  ASSERT_EQ(Call({"Status"}), "s \"close\"") << ProblemText();
  const pid_t daemon = system_->MainPid(kUnit);
  ASSERT_GT(daemon, 0) << ProblemText();
  EXPECT_NE(system_->ReadFile("/proc/" + std::to_string(daemon) + "/cgroup")
                .find("/system.slice/hardenix-daemon.service\n"),
            std::string::npos);
  EXPECT_EQ(StatusField(daemon, "CapBnd"), kDaemonCapabilities);
  EXPECT_EQ(StatusField(daemon, "CapEff"), kDaemonCapabilities);
  EXPECT_EQ(StatusField(daemon, "CapAmb"), "0000000000000000");
  EXPECT_EQ(StatusField(daemon, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(daemon, "Seccomp"), "2");  // a filter is in place

  // What the daemon may write, tried in its own mount namespace.
  const struct {
    std::string path;
    bool writable;
  } cases[] = {
      {"/etc/hardenix/state/probe", true},
      {"/etc/hardenix/label/probe", true},
      {"/var/log/velmor/hardenix/probe", true},
      {"/tmp/probe", true},  // its private /tmp
      {"/etc/hardenix/script/probe", false},
      {"/etc/probe", false},
      {"/usr/probe", false},
      {"/var/lib/probe", false},
      {"/root/probe", false},
      {"/dev/sda", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto touch = system_->Run(
        {"nsenter", "--target=" + std::to_string(daemon), "--mount", "--", "touch", c.path});
    EXPECT_EQ(touch.status == 0, c.writable) << touch.errors;
  }
  EXPECT_FALSE(std::filesystem::exists(system_->HostPath("/tmp/probe")));
  EXPECT_NE(system_->ReadFile(kLogFile).find("hardenix-daemon start\n"), std::string::npos);
}

// The label file belongs to another user: the rewrite keeps its owner and bits, which takes the
// capabilities the unit keeps (CAP_CHOWN, then CAP_FOWNER on a file no longer root's).
TEST_F(SystemdTest, SetLabelKeepsTheOwnerAndBitsOfTheLabelFile) {
  Mkdir("/etc/hardenix/label");
  support::WriteFile(system_->HostPath(kLabelFile), "1:1=\"system_u:object_r:a_t:s0\"\n", 0604);
  ASSERT_EQ(chown(system_->HostPath(kLabelFile).c_str(), 65534, 65534), 0);
  ASSERT_EQ(Call({"GetLabel", "i", "1"}), "s \"rootcontext=\\\"system_u:object_r:a_t:s0\\\"\"")
      << ProblemText();
  ASSERT_EQ(Call({"SetLabel", "iis", "1", "1", "system_u:object_r:b_t:s0"}), "") << ProblemText();
  EXPECT_NE(system_->ReadFile(kLabelFile).find("1=\"system_u:object_r:b_t:s0\""),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(system_->HostPath(kLabelFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// libselinux in the sandbox (no /proc system files, a read-only /etc) answers as it does
// outside it, with a seusers mapping of the booted system's.
TEST_F(SystemdTest, GetSEUserByNameAnswersAsTheLibraryDoesOutsideTheSandbox) {
  Mkdir("/etc/selinux/hxtest");
  support::WriteFile(system_->HostPath("/etc/selinux/config"),
                     "SELINUX=permissive\nSELINUXTYPE=hxtest\n");
  support::WriteFile(system_->HostPath("/etc/selinux/hxtest/seusers"),
                     "root:root:s0-s0:c0.c1023\nalice:staff_u:s0\n__default__:user_u:s0\n");
  const std::vector<std::string> names = {"root", "nobody", "alice", "no-such-user"};
  // The booted system has a /tmp of its own, where a build tree under the host's /tmp is not.
  constexpr char kProbe[] = "/usr/local/bin/hardenix-seuser-probe";
  std::filesystem::copy_file(HARDENIX_SEUSER_PROBE, system_->HostPath(kProbe));
  std::filesystem::permissions(system_->HostPath(kProbe), std::filesystem::perms::owner_all);
  std::vector<std::string> probe = {kProbe};
  probe.insert(probe.end(), names.begin(), names.end());
  const auto library = system_->Run(probe);
  ASSERT_EQ(library.status, 0) << library.errors;
  std::istringstream lines(library.output);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string seuser, level;
    std::getline(lines, seuser, '\t');
    std::getline(lines, level);
    ASSERT_EQ(Call({"GetSEUserByName", "s", name}), "ss \"" + seuser + "\" \"" + level + "\"")
        << ProblemText();
  }
  // The mapping was read: alice is staff_u (her level depends on the host's MLS support).
  EXPECT_EQ(Call({"GetSEUserByName", "s", "alice"}).rfind("ss \"staff_u\" ", 0), 0u);
}

// Enable runs the script as hardenix-run-N.service, outside the daemon's sandbox (all of
// systemd's capabilities, /etc writable), with the arguments byte for byte; the script's output
// and exit status or signal reach the caller in the texts they always had, the state file ends
// as it must and Receipt is sent for a success only.
TEST_F(SystemdTest, EnableRunsTheScriptAsATransientUnitAndAnswersAsAlways) {
  Mkdir("/etc/hardenix/script");
  const struct {
    std::string name;
    bool enable;
    std::string body;
    std::string answer;
    std::string state;
  } rows[] = {
      {"success opens", true, "echo 0", "receipts=True\nreply\n", "open"},
      {"exit status", false, "printf 'half done\\n'; exit 3",
       "receipts=\nerror\nexit status 3: half done\n", "open"},
      {"signal", false, "printf partial; kill -KILL $$",
       "receipts=\nerror\nsignal: Killed: partial", "open"},
      {"failure code", false, "echo -400",
       "receipts=\nerror\nConfiguration / restore security audit failed :-400\n\n", "open"},
      {"success closes", false, "echo 0", "receipts=True\nreply\n", "close"},
  };
  const std::string systemCapabilities = StatusField(1, "CapBnd");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PutScript(row.body);
    ASSERT_EQ(Enable(row.enable), row.answer) << ProblemText();
    EXPECT_EQ(State(), row.state);
    const std::string record = system_->ReadFile(kRunRecord);
    std::string args = std::string(row.enable ? "enable" : "disable") + "\nfalse\n";
    for (const std::string& password : kPasswords) args += password + "\n";
    EXPECT_EQ(record.substr(0, args.size()), args);
    EXPECT_NE(record.find("CapEff:\t" + systemCapabilities + "\n"), std::string::npos) << record;
    EXPECT_TRUE(support::Regex("/system\\.slice/hardenix-run-[0-9]+\\.service\n")
                    .Search(record)
                    .has_value())
        << record;
    system_->Run({"rm", kRunRecord});
  }
  // Each run's unit goes once the daemon has read how it ended.
  EXPECT_TRUE(support::PollUntil(std::chrono::seconds(10), [&] {
    return system_->Run({"systemctl", "list-units", "--all", "--no-legend", "hardenix-run-*"})
        .output.empty();
  }));
}

// systemctl stop while a run is going: the daemon gives up its name at once, the run goes on
// in its own unit, and the daemon records its end and answers the call before it exits.
TEST_F(SystemdTest, AStoppedDaemonLetsTheRunFinishAndRecordsIt) {
  ASSERT_NO_FATAL_FAILURE(StartHeldEnable());
  const auto stop = system_->Run({"systemctl", "--no-block", "stop", kUnit});
  ASSERT_EQ(stop.status, 0) << stop.errors;
  ASSERT_TRUE(support::PollUntil(std::chrono::seconds(10), [&] {
    return system_->Run({"busctl", "status", kBusName}).status != 0;
  })) << "the name is given up at once";
  EXPECT_EQ(system_->Run({"systemctl", "is-active", kUnit}).output, "deactivating\n");
  EXPECT_EQ(State(), "opening");
  ReleaseRun();
  EXPECT_TRUE(support::PollUntil(std::chrono::seconds(30), [&] {
    return system_->Run({"systemctl", "is-active", kUnit}).output == "inactive\n";
  })) << ProblemText();
  EXPECT_EQ(State(), "open");
  EXPECT_EQ(client_->WaitExit(std::chrono::seconds(10)), 0) << client_->Stderr();
  EXPECT_EQ(client_->Stdout(), "receipts=True\nreply\n");
  EXPECT_NE(system_->ReadFile(kLogFile).find("Modify status to  open  success!\n"),
            std::string::npos);
}

// A daemon killed while a run is going (a crash): the run goes on in its own unit to its end,
// and the state stays in progress, unrecorded, for the administrator to recover; a new daemon
// started by the next call reports it.
TEST_F(SystemdTest, ARunOutlivesAKilledDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartHeldEnable());
  const auto runs = [&] {
    return system_->Run({"systemctl", "list-units", "--all", "--no-legend", "hardenix-run-*"})
        .output;
  };
  ASSERT_NE(runs(), "");
  ASSERT_EQ(system_->Run({"systemctl", "kill", "--signal=SIGKILL", kUnit}).status, 0);
  EXPECT_EQ(client_->WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_EQ(client_->Stdout().rfind("receipts=\nerror\n", 0), 0u) << client_->Stdout();
  EXPECT_NE(runs(), "") << "the run goes on without the daemon";
  EXPECT_EQ(Call({"Status"}), "s \"opening\"") << ProblemText();
  ReleaseRun();
  EXPECT_TRUE(support::PollUntil(std::chrono::seconds(30), [&] { return runs().empty(); }));
  EXPECT_EQ(State(), "opening");
}

// A log folder that an earlier daemon made without search bits (mode 0664 less the umask):
// the sandboxed daemon could not enter it without CAP_DAC_OVERRIDE, so the unit's
// LogsDirectory= gives it its bits back before the start.
TEST_F(SystemdTest, ALogFolderWithoutSearchBitsGetsThemBackAtStart) {
  Mkdir("/var/log/velmor/hardenix");
  ASSERT_EQ(chmod(system_->HostPath("/var/log/velmor/hardenix").c_str(), 0644), 0);
  ASSERT_EQ(Call({"Status"}), "s \"close\"") << ProblemText();
  EXPECT_NE(system_->ReadFile(kLogFile).find("hardenix-daemon start\n"), std::string::npos);
}

// The entries `journalctl -o export` printed, each as its text fields (names to values).
std::vector<std::map<std::string, std::string>> ExportedEntries(const std::string& text) {
  std::vector<std::map<std::string, std::string>> entries(1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    if (line.empty()) {
      entries.emplace_back();
    } else if (equals != std::string::npos) {
      entries.back()[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  std::erase_if(entries, [](const auto& entry) { return entry.empty(); });
  return entries;
}

// With a journal in the booted system (journald run there as a plain process, not as its unit),
// the daemon in its unit's sandbox writes its audit records to it, and names its callers: the
// unit's ProtectProc=invisible leaves the processes of other users in sight of the daemon's
// group (root's), so it reads their command names too. The output of a run it journals has the
// run's passwords hidden.
TEST_F(SystemdTest, AuditRecordsReachTheJournalFromTheUnitsSandbox) {
  support::WriteFile(system_->HostPath("/run/systemd/journald.conf.d/test.conf"),
                     "[Journal]\nStorage=volatile\nReadKMsg=no\n");
  // A transient unit, so that it ends with the booted system; it logs to systemd's own log.
  const auto journald = system_->Run(
      {"systemd-run", "--unit=hardenix-test-journald", "--property=StandardOutput=null",
       "--setenv=SYSTEMD_LOG_TARGET=kmsg", "/lib/systemd/systemd-journald"});
  ASSERT_EQ(journald.status, 0) << journald.errors;
  ASSERT_TRUE(support::PollUntil(std::chrono::seconds(30), [&] {
    return std::filesystem::exists(system_->HostPath("/run/systemd/journal/socket"));
  })) << ProblemText();
  for (const char* dir : {"/etc/hardenix/label", "/etc/hardenix/script"}) Mkdir(dir);
  PutScript("echo 0");
  ASSERT_EQ(Enable(true), "receipts=True\nreply\n") << ProblemText();
  const auto refused =
      system_->Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "busctl", "call",
                    kBusName, kObjectPath, kBusName, "SetLabel", "iis", "1", "1", "x"});
  EXPECT_NE(refused.status, 0);
  const pid_t daemon = system_->MainPid(kUnit);
  const auto read = [&](const std::string& messageId, size_t count) {
    std::vector<std::map<std::string, std::string>> entries;
    (void)support::PollUntil(std::chrono::seconds(30), [&] {
      entries = ExportedEntries(
          system_->Run({"journalctl", "--output=export", "MESSAGE_ID=" + messageId}).output);
      return entries.size() >= count;
    });
    return entries;
  };
  const auto switches = read("d97551085eb0422da996cdb03a5c5ac8", 1);
  ASSERT_EQ(switches.size(), 1u) << ProblemText();
  const auto labels = read("a86284cd079f47ab969ebb40bc6a5e9e", 1);
  ASSERT_EQ(labels.size(), 1u) << ProblemText();
  const std::map<std::string, std::string> want[] = {
      {{"HARDENIX_OUTCOME", "switched"},
       {"HARDENIX_DIRECTION", "on"},
       {"HARDENIX_AUTHORIZED", "yes"},
       {"HARDENIX_STATE", "open"},
       {"HARDENIX_SCRIPT_RESULT", "0"},
       {"HARDENIX_CALLER_UID", "0"},
       {"HARDENIX_CALLER_COMM", "python3"},
       {"_SYSTEMD_UNIT", kUnit},
       {"_PID", std::to_string(daemon)}},
      {{"HARDENIX_OUTCOME", "refused"},
       {"HARDENIX_LABEL_TYPE", "1"},
       {"HARDENIX_CALLER_UID", "65534"},
       {"HARDENIX_CALLER_COMM", "busctl"},
       {"_SYSTEMD_UNIT", kUnit}},
  };
  const std::map<std::string, std::string>* got[] = {&switches[0], &labels[0]};
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& [name, value] : want[i]) {
      const auto found = got[i]->find(name);
      ASSERT_NE(found, got[i]->end()) << name;
      EXPECT_EQ(found->second, value) << name;
    }
  }
  // A script that prints the passwords: its output reaches the journal with them hidden.
  PutScript("echo \"$3|$4|$5\"");
  (void)Enable(false);
  EXPECT_TRUE(support::PollUntil(std::chrono::seconds(30), [&] {
    return system_->Run({"journalctl", "--output=cat", "SYSLOG_IDENTIFIER=hardenix-daemon"})
               .output.find("[hidden]|[hidden]|[hidden]") != std::string::npos;
  })) << ProblemText();
  for (const std::string& password : kPasswords) {
    EXPECT_EQ(system_->Run({"journalctl", "--output=export"}).output.find(password),
              std::string::npos)
        << password;
  }
}

// The booted system's changes stay in it, and the harness leaves nothing behind: /tmp keeps
// its files (systemd-tmpfiles emptied the booted system's own), the host's /etc, /usr and
// /sys/fs/cgroup are as they were, and the booted system's cgroups are gone.
TEST(SystemdHarnessTest, TheHostIsLeftAsItWas) {
  SKIP_WITHOUT_SYSTEMD_BOOT();
  support::TempDir marker("hardenix-host-marker-");
  support::WriteFile(marker / "kept", "kept");
  const auto cgroupRoot = [] {
    std::string entries;
    for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup"))
      entries += e.path().string() + "\n";
    std::istringstream mounts(support::ReadFile("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" /sys/fs/cgroup ") != std::string::npos) entries += line + "\n";
    }
    return entries;
  };
  const std::string cgroupsBefore = cgroupRoot();
  std::vector<std::string> systemCgroups;
  {
    auto system = BootedSystemd::Boot();
    ASSERT_EQ(system->Shell("touch /etc/hardenix-booted /usr/hardenix-booted && ls /tmp").output,
              "")
        << "the booted system sees the host's /tmp";
    ASSERT_EQ(system->Run({"busctl", "list"}).status, 0) << system->Log();  // starts the bus
    const pid_t dbus = system->MainPid("dbus.service");
    ASSERT_GT(dbus, 0) << system->Log();
    std::istringstream cgroup(system->ReadFile("/proc/" + std::to_string(dbus) + "/cgroup"));
    for (std::string line; std::getline(cgroup, line);) {
      if (line.find("/system.slice/dbus.service") != std::string::npos)
        systemCgroups.push_back(line);
    }
    EXPECT_FALSE(systemCgroups.empty());
  }
  EXPECT_EQ(support::ReadFile(marker / "kept"), "kept");
  EXPECT_FALSE(std::filesystem::exists("/etc/hardenix-booted"));
  EXPECT_FALSE(std::filesystem::exists("/usr/hardenix-booted"));
  EXPECT_EQ(cgroupRoot(), cgroupsBefore);
  // "N:controllers:/<our cgroup>/hardenix-systemd-XXXXXX/system.slice/dbus.service"
  for (const std::string& line : systemCgroups) {
    const std::string path = line.substr(line.find(":/") + 1);
    const std::string ours = path.substr(0, path.find("/system.slice/"));
    for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup")) {
      EXPECT_FALSE(std::filesystem::exists(e.path().string() + ours)) << e.path().string() + ours;
    }
  }
}

}  // namespace
}  // namespace hardenix::systemd_test
