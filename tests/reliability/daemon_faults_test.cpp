// The daemon binary under faults, in its mount namespace on a private bus: the bus going away,
// a hardening script that never ends, a full disk under the state and label folders, and
// SIGKILL at random points of Enable and SetLabel, many times over.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace reliability {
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

// A small tmpfs, filled up, mounted over a folder of the daemon's namespace.
class FullDisk {
 public:
  // Holds one file, `name` with `content`, and a filler that takes the rest of the space.
  FullDisk(const std::string& name, const std::string& content) {
    if (mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      support::Die("mount tmpfs: " + std::string(std::strerror(errno)));
    }
    support::WriteFile(dir_ / name, content);
    std::ofstream filler(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  ~FullDisk() { umount2(dir_.Path().c_str(), MNT_DETACH); }
  const std::string& Path() const { return dir_.Path(); }
  // Names in the folder other than the filler.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      if (e.path().filename() != "filler") names.insert(e.path().filename());
    }
    return names;
  }

 private:
  support::TempDir dir_{"hardenix-full-"};
};

TEST_F(DaemonFaultTest, AFullDiskFailsTheStateWriteAndKeepsTheOldFile) {
  FullDisk disk("Enable", "close");
  box_.PutFile(kStateFile, "close");  // the folder to mount over
  box_.AddBind(disk.Path(), "/etc/hardenix/state");
  StartDaemon();
  const size_t before = Log().size();
  Answer a = Enable(true);
  EXPECT_EQ(a.errorName, e2e::kUnnamed);
  EXPECT_NE(a.errorText.find(kNoSpace), std::string::npos) << a.errorText;
  EXPECT_EQ(State(), "close");
  EXPECT_EQ(disk.Names(), std::set<std::string>{"Enable"});  // no temporary file left
  auto log = LogMessagesSince(before);
  EXPECT_NE(std::find(log.begin(), log.end(), "Modify status to  open  fail!"), log.end());
  EXPECT_EQ(Call("Status").Str(0), "close");
}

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
}  // namespace reliability
