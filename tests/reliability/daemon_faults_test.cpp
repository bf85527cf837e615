// SPDX-License-Identifier: LGPL-2.1-or-later
// The daemon binary under faults, in its mount namespace on a private bus: the bus going away,
// a hardening script that never ends or leaves a child behind, a second caller meeting a live
// run, SIGTERM and the loss of the bus during a run, a full, read-only or inode-less state
// folder, a huge script output, leftovers of killed writes, and SIGKILL at random points of
// Enable and SetLabel, many times over.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "tests/e2e/daemon_fixture.h"

namespace hardenix::reliability {
namespace {

using e2e::Answer;
using e2e::kBusName;
using e2e::kLabelFile;
using e2e::kStateFile;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kLabels[] =
    "# device labels\n"
    "1:1=\"system_u:object_r:a_t:s0\",2=\"system_u:object_r:b_t:s0\"\n"
    "2:1=null,2=\"system_u:object_r:c_t:s0\"\n";
constexpr char kNewLabel[] = "system_u:object_r:x_t:s0";
constexpr char kNoSpace[] = "No space left on device";
const std::set<std::string> kStates = {"open", "close", "opening", "closing"};

std::vector<bus::Variant> SetLabelArgs(const std::string& label) {
  return {bus::ToVariant(int32_t{1}), bus::ToVariant(int32_t{1}), bus::ToVariant(label)};
}

class DaemonFaultTest : public e2e::DaemonTest {
 protected:
  // SIGKILL, then wait until the bus has dropped the daemon's name so a new one can claim it.
  void KillDaemon() {
    daemon_->Signal(SIGKILL);
    ASSERT_TRUE(daemon_->WaitExit(seconds(10)).has_value());
    ASSERT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(kBusName); }));
  }
  std::future<Answer> CallAsync(const std::string& member, std::vector<bus::Variant> args) {
    return std::async(std::launch::async,
                      [this, member, args] { return Call(member, std::move(args)); });
  }
};

TEST_F(DaemonFaultTest, LosingTheBusEndsTheDaemonWithARecordAndStatus3) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  ASSERT_EQ(Call("Status").Str(0), "close");
  authority_.reset();
  bus_.reset();  // stops the dbus-daemon
  EXPECT_EQ(daemon_->WaitExit(seconds(30)), 3) << daemon_->Stderr();
  EXPECT_EQ(LogMessagesSince(0).back(), "hardenix-daemon: connection to the bus lost, exiting");
}

TEST_F(DaemonFaultTest, AScriptThatNeverEndsHoldsOnlyItsOwnCall) {
  box_.PutFile(kStateFile, "close");
  box_.PutFile(kLabelFile, kLabels);
  StartDaemon();
  script_.Hold();
  auto held = CallAsync("Enable", e2e::EnableArgs(true));
  ASSERT_TRUE(script_.WaitForRuns(1, seconds(20)));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Call("Status").Str(0), "opening");
    EXPECT_TRUE(Call("GetLabel", {bus::ToVariant(int32_t{2})}).ok());
  }
  EXPECT_TRUE(Call("SetLabel", SetLabelArgs(kNewLabel)).ok());
  EXPECT_EQ(held.wait_for(milliseconds(0)), std::future_status::timeout);
  script_.Release();
  EXPECT_TRUE(held.get().ok());
  EXPECT_EQ(State(), "open");
}

std::string Waiting(const std::string& state) {
  return "The state of Level Protection Three is  " + state + " , wait for 1 second";
}

size_t Count(const std::vector<std::string>& log, const std::string& message) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), message));
}

// A second Enable of the same direction that meets a live run waits for it, past the third
// read, and answers from its outcome; it never starts a second run beside the first. One of
// the other direction times out as always. The table gives the live run's outcome.
TEST_F(DaemonFaultTest, ALiveRunIsNeverJoinedByASecondRun) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  struct Row {
    std::string output;
    std::string error;  // of both enabling calls; "" for success
    std::string state;  // afterwards
    int receipts;
  } rows[] = {{"0\n", "", "open", 2},
              {"-400", "Configuration / restore security audit failed :-400\n", "close", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    WriteState("close");
    script_.Set(support::ScriptBehaviour::Printing(row.output));
    script_.Hold();
    const size_t runsBefore = script_.Runs().size();
    const size_t logBefore = Log().size();
    const int receiptsBefore = Receipts();
    auto first = CallAsync("Enable", e2e::EnableArgs(true));
    ASSERT_TRUE(script_.WaitForRuns(runsBefore + 1, seconds(20)));
    auto second = CallAsync("Enable", e2e::EnableArgs(true));
    auto opposite = CallAsync("Enable", e2e::EnableArgs(false));
    // Both read "opening" three times; the decision comes one second after the third read.
    ASSERT_TRUE(support::PollUntil(
        seconds(20), [&] { return Count(LogMessagesSince(logBefore), Waiting("opening")) >= 6; }));
    Answer refused = opposite.get();
    EXPECT_EQ(refused.errorText, "The state of Level Protection Three is still opening, timeout\n");
    // Margin: a second run would start at once with the decision, which has been taken.
    EXPECT_FALSE(script_.WaitForRuns(runsBefore + 2, seconds(2)));
    EXPECT_EQ(second.wait_for(milliseconds(0)), std::future_status::timeout)
        << "the second caller waits for the live run";
    script_.Release();
    for (auto* call : {&first, &second}) {
      Answer a = call->get();
      EXPECT_EQ(a.errorText, row.error);
      EXPECT_EQ(a.ok(), row.error.empty());
    }
    EXPECT_EQ(script_.Runs().size(), runsBefore + 1);
    EXPECT_EQ(State(), row.state);
    EXPECT_EQ(Receipts() - receiptsBefore, row.receipts);
  }
}

// A script that leaves a background child holding its output (a service it started): the run
// ends when the script exits, the script is reaped, the child is left alone, and the next
// switch runs at once.
TEST_F(DaemonFaultTest, ABackgroundChildOfTheScriptDoesNotHoldTheRun) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  support::ScriptBehaviour behaviour = support::ScriptBehaviour::Printing("0\n");
  behaviour.backgroundChild = true;
  script_.Set(behaviour);
  std::vector<pid_t> children;
  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable);
    const auto start = std::chrono::steady_clock::now();
    Answer a = Enable(enable);
    // Margin: the script takes well under a second, its child holds the output for 1000 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
    EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
    EXPECT_EQ(State(), enable ? "open" : "close");
    const support::ScriptRun run = script_.Runs().back();
    ASSERT_TRUE(run.backgroundPid.has_value());
    children.push_back(*run.backgroundPid);
    EXPECT_EQ(kill(*run.backgroundPid, 0), 0) << "the child is neither waited for nor killed";
    EXPECT_TRUE(support::PollUntil(seconds(5), [&] {
      return !std::filesystem::exists("/proc/" + std::to_string(run.pid));
    })) << "the script is reaped, not left a zombie";
  }
  EXPECT_EQ(script_.Runs().size(), 2u);
  for (const pid_t child : children) kill(child, SIGKILL);
}

// SIGTERM (systemctl stop) or the loss of the bus while a script runs: the daemon takes no new
// calls but lets the script run to its end and records the state before it exits, with the
// exit status it always had.
TEST_F(DaemonFaultTest, AStopDuringARunLetsItFinishAndRecordTheState) {
  struct Row {
    std::string name;
    bool busLoss;
    int status;
  } rows[] = {{"SIGTERM", false, 128 + SIGTERM}, {"bus lost", true, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!bus_) {
      bus_ = support::PrivateBus::Start();
      authority_ = support::FakeAuthority::Start(*bus_);
    }
    box_.PutFile(kStateFile, "close");
    StartDaemon();
    const size_t logBefore = Log().size();
    const size_t runsBefore = script_.Runs().size();
    script_.Hold();
    auto call = CallAsync("Enable", e2e::EnableArgs(true));
    ASSERT_TRUE(script_.WaitForRuns(runsBefore + 1, seconds(20)));
    if (row.busLoss) {
      authority_.reset();
      bus_.reset();  // stops the dbus-daemon
    } else {
      daemon_->Signal(SIGTERM);
      EXPECT_TRUE(support::PollUntil(seconds(10), [&] { return !bus_->HasOwner(kBusName); }))
          << "the name is given up at once";
    }
    // Margin: before, the daemon ended within milliseconds of either.
    EXPECT_FALSE(daemon_->WaitExit(seconds(1)).has_value()) << "it waits for the run";
    EXPECT_EQ(State(), "opening");
    script_.Release();
    EXPECT_EQ(daemon_->WaitExit(seconds(30)), row.status) << daemon_->Stderr();
    EXPECT_EQ(State(), "open");
    const std::vector<std::string> log = LogMessagesSince(logBefore);
    EXPECT_EQ(Count(log, "Modify status to  open  success!"), 1u);
    EXPECT_EQ(log.back(), "end timer");
    Answer a = call.get();
    if (!row.busLoss) {
      EXPECT_TRUE(a.ok()) << a.errorName << ": " << a.errorText;
    }
    script_.Set(support::ScriptBehaviour::Printing("0\n"));
  }
}

// Temporary files that killed writes left beside the state and label files are gone once the
// daemon has started; everything else in the folders stays.
TEST_F(DaemonFaultTest, LeftoversOfKilledWritesAreRemovedAtStartUp) {
  const std::string state = "/etc/hardenix/state/", label = "/etc/hardenix/label/";
  box_.PutFile(kStateFile, "close");
  box_.PutFile(kLabelFile, kLabels);
  const std::vector<std::string> leftovers = {
      state + ".Enable.tmp-4242-0", state + ".Enable.tmp-17-3", label + ".Labels.tmp-4242-1"};
  for (const std::string& path : leftovers) box_.PutFile(path, "half written");
  box_.PutFile(state + "notes", "kept");
  StartDaemon();
  for (const std::string& path : leftovers) EXPECT_FALSE(box_.Exists(path)) << path;
  EXPECT_TRUE(box_.Exists(state + "notes"));
  EXPECT_EQ(State(), "close");
  EXPECT_EQ(box_.ReadFile(kLabelFile), kLabels);
}

// Script output put into the error reply and the log: up to 1 MiB whole, as always; beyond
// that its head and a note, so the reply fits the bus (32 MiB per message) and the daemon
// stays up; a cut output is logged once, not twice.
TEST_F(DaemonFaultTest, AHugeScriptOutputIsCutInTheReplyAndLoggedOnce) {
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  constexpr size_t kMiB = size_t{1} << 20;
  struct Row {
    size_t bytes;
    bool cut;
  } rows[] = {{kMiB, false}, {33 * kMiB, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    const std::string head = "head-of-output-" + std::to_string(row.bytes) + "\n";
    const std::string output = head + std::string(row.bytes - head.size(), 'x');
    script_.Set(support::ScriptBehaviour::Printing(output));
    Answer a = Enable(true);
    const std::string note = "\n[output cut: " + std::to_string(row.bytes) +
                             " bytes, only the first " + std::to_string(kMiB) + " kept]\n";
    const std::string shown = row.cut ? output.substr(0, kMiB) + note : output;
    EXPECT_EQ(a.errorName, e2e::kUnnamed);
    EXPECT_TRUE(a.errorText == "error output: " + shown + "\n")
        << a.errorText.size() << " bytes: " << a.errorText.substr(0, 80);
    EXPECT_EQ(Call("Status").Str(0), "close") << "the daemon is still up";
    const std::string log = box_.ReadFile(e2e::kLogFile);
    size_t copies = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      ++copies;
    }
    EXPECT_EQ(copies, row.cut ? 1u : 2u);
  }
  EXPECT_TRUE(daemon_->Running());
}

// A small tmpfs, filled up (or read-only), mounted over a folder of the daemon's namespace.
class FullDisk {
 public:
  enum class Fault { kNoSpace, kNoInodes, kReadOnly };
  // Holds one file, `name` with `content`, and fillers that take the rest of the space or of
  // the inodes; or nothing else, mounted read-only.
  FullDisk(const std::string& name, const std::string& content, Fault fault = Fault::kNoSpace) {
    if (mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=64k,nr_inodes=16,mode=0755") != 0) {
      support::Die("mount tmpfs: " + std::string(std::strerror(errno)));
    }
    support::WriteFile(dir_ / name, content);
    if (fault == Fault::kNoSpace) {
      std::ofstream filler(dir_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size()) && filler.flush()) {
      }
    } else if (fault == Fault::kNoInodes) {
      for (int i = 0; std::ofstream(dir_ / ("filler" + std::to_string(i))); ++i) {
      }
    } else if (mount(nullptr, dir_.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      support::Die("remount read-only: " + std::string(std::strerror(errno)));
    }
  }
  ~FullDisk() { umount2(dir_.Path().c_str(), MNT_DETACH); }
  const std::string& Path() const { return dir_.Path(); }
  // Names in the folder other than the filler.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.path().filename().string().rfind("filler", 0) != 0) names.insert(e.path().filename());
    }
    return names;
  }

 private:
  support::TempDir dir_{"hardenix-full-"};
};

// A state folder that takes no new file (full, out of inodes, read-only): the in-progress mark
// cannot be written, so Enable fails before the script runs, with the state write's error; the
// old file stays and no temporary file is left. A later Enable(false) is thus never told
// "unchanged" about a system that was hardened after all.
struct NoMarkCase {
  std::string name;
  FullDisk::Fault fault;
  std::string error;  // the reply's text, or a part of it when not exact
  bool exact;
  friend void PrintTo(const NoMarkCase& c, std::ostream* os) { *os << c.name; }
};

class NoMarkTest : public DaemonFaultTest, public testing::WithParamInterface<NoMarkCase> {};

TEST_P(NoMarkTest, NoRunWithoutAMarkInTheStateFile) {
  const NoMarkCase& c = GetParam();
  FullDisk disk("Enable", "close", c.fault);
  box_.PutFile(kStateFile, "close");  // the folder to mount over
  box_.AddBind(disk.Path(), "/etc/hardenix/state");
  StartDaemon();
  const size_t before = Log().size();
  Answer a = Enable(true);
  EXPECT_EQ(a.errorName, e2e::kUnnamed);
  if (c.exact) {
    EXPECT_EQ(a.errorText, c.error);
  } else {
    EXPECT_NE(a.errorText.find(c.error), std::string::npos) << a.errorText;
  }
  EXPECT_TRUE(script_.Runs().empty());
  EXPECT_EQ(State(), "close");
  EXPECT_EQ(disk.Names(), std::set<std::string>{"Enable"});  // no temporary file left
  EXPECT_EQ(LogMessagesSince(before),
            (std::vector<std::string>{"into enable, start timer",
                                      "Modify status to  opening  fail!", "end timer"}));
  EXPECT_EQ(Call("Status").Str(0), "close");
}

const char kMarkFailed[] = "Failed to modify the third-level reinforcement state\n";
INSTANTIATE_TEST_SUITE_P(
    StateFolder, NoMarkTest,
    testing::Values(NoMarkCase{"Full", FullDisk::Fault::kNoSpace, kNoSpace, false},
                    NoMarkCase{"ReadOnly", FullDisk::Fault::kReadOnly, kMarkFailed, true},
                    NoMarkCase{"OutOfInodes", FullDisk::Fault::kNoInodes, kMarkFailed, true}),
    [](const testing::TestParamInfo<NoMarkCase>& info) { return info.param.name; });

TEST_F(DaemonFaultTest, AFullDiskFailsTheLabelWriteAndKeepsTheOldFile) {
  FullDisk disk("Labels", kLabels);
  box_.PutFile(kLabelFile, kLabels);  // the folder to mount over
  box_.AddBind(disk.Path(), "/etc/hardenix/label");
  StartDaemon();
  ASSERT_TRUE(Call("GetLabel", {bus::ToVariant(int32_t{1})}).ok());
  Answer a = Call("SetLabel", SetLabelArgs(kNewLabel));
  EXPECT_EQ(a.errorName, e2e::kUnnamed);
  EXPECT_NE(a.errorText.find(kNoSpace), std::string::npos) << a.errorText;
  EXPECT_EQ(box_.ReadFile(kLabelFile), kLabels);
  EXPECT_EQ(disk.Names(), std::set<std::string>{"Labels"});
}

// Kills the daemon at uniformly random points of a call, many times: each call is first timed
// once without a kill, and the kills fall within that time. The seed is in the test's output.
class KillTest : public DaemonFaultTest {
 protected:
  static constexpr int kRounds = 40;

  // Runs `call` once to completion and returns how long it took.
  template <class F>
  milliseconds TimeOnce(F call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  }
  // One round: start the daemon, start the call, kill at a random point of `span`.
  void KillDuring(const std::string& member, std::vector<bus::Variant> args, milliseconds span) {
    StartDaemon();
    if (member == "SetLabel") {
      ASSERT_TRUE(Call("GetLabel", {bus::ToVariant(int32_t{1})}).ok());
    }
    auto call = CallAsync(member, std::move(args));
    std::this_thread::sleep_for(milliseconds(pick_(rng_) % (span.count() + 1)));
    KillDaemon();
    call.wait();
  }

  uint32_t seed_ = std::random_device{}();
  std::mt19937 rng_{seed_};
  std::uniform_int_distribution<long> pick_;
};

TEST_F(KillTest, StateFileAlwaysHoldsOneOfTheFourWords) {
  RecordProperty("seed", std::to_string(seed_));
  box_.PutFile(kStateFile, "close");
  StartDaemon();
  const milliseconds span = TimeOnce([&] { ASSERT_TRUE(Enable(true).ok()); });
  KillDaemon();
  std::map<std::string, int> seen;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " round " + std::to_string(round));
    const bool enable = round % 2 == 1;  // the calibration left "open"
    KillDuring("Enable", e2e::EnableArgs(enable), span);
    const std::string state = State();
    EXPECT_EQ(kStates.count(state), 1u) << "state file holds \"" << state << "\"";
    ++seen[state];
    // The next round starts from the final state this one aimed at.
    box_.PutFile(kStateFile, enable ? "open" : "close");
  }
  std::cout << "state file after " << kRounds << " kills within " << span.count() << " ms:";
  for (const auto& [state, n] : seen) std::cout << " " << state << " " << n;
  std::cout << "\n";
}

TEST_F(KillTest, LabelFileIsAlwaysTheOldOrTheNewOneComplete) {
  RecordProperty("seed", std::to_string(seed_));
  box_.PutFile(kLabelFile, kLabels);
  StartDaemon();
  ASSERT_TRUE(Call("GetLabel", {bus::ToVariant(int32_t{1})}).ok());
  const milliseconds span =
      TimeOnce([&] { ASSERT_TRUE(Call("SetLabel", SetLabelArgs(kNewLabel)).ok()); });
  const std::string rewritten = box_.ReadFile(kLabelFile);
  ASSERT_NE(rewritten, kLabels);
  KillDaemon();
  int rewrites = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed_) + " round " + std::to_string(round));
    box_.PutFile(kLabelFile, kLabels);
    KillDuring("SetLabel", SetLabelArgs(kNewLabel), span);
    const std::string now = box_.ReadFile(kLabelFile);
    EXPECT_TRUE(now == kLabels || now == rewritten) << "label file holds:\n" << now;
    rewrites += now == rewritten;
  }
  std::cout << "label file after " << kRounds << " kills within " << span.count() << " ms: old "
            << kRounds - rewrites << ", new " << rewrites << "\n";
}

}  // namespace
}  // namespace hardenix::reliability
