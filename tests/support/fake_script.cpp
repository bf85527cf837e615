// SPDX-License-Identifier: LGPL-2.1-or-later
// The fake hardening script: bash source, behaviour files and run records.
#include "tests/support/fake_script.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "tests/support/namespace_runner.h"

namespace hardenix::support {
namespace {

// Records go to runs/<start time in microseconds>-<pid>.rec as NUL-terminated fields: stdin
// target, "1" + state or "0" when missing, argument count, the arguments. A .done file marks
// a run that got past its writes, a .bg file holds the pid of its background child. Behaviour
// lives in behaviour/ and the hold flag in hold.
// From the hold on, the script starts no process but for the writes and the sleep it is told
// to do: a held run checks the flag every 50 ms with a timed read of the never-written FIFO
// tick (a sleep without a process), and a run resolves its behaviour with cd -P (once, like a
// readlink) and reads it with the read builtin. So a released run ends within about 50 ms even
// on a loaded machine, which the tests of the daemon's one-second waits rely on.
constexpr const char* kBody = R"SH(
run="$d/runs/${EPOCHREALTIME/./}-$$"
if [ -e /etc/hardenix/state/Enable ]; then
  state=1$(cat /etc/hardenix/state/Enable; printf x)
  state=${state%x}
else
  state=0
fi
printf '%s\0' "$(readlink /proc/$$/fd/0)" "$state" "$#" "$@" > "$run.tmp"
mv "$run.tmp" "$run.rec"
if [ -e "$d/hold" ]; then
  exec 9<>"$d/tick"
  while [ -e "$d/hold" ]; do read -r -t 0.05 -u 9; done
  exec 9<&-
fi
cd -P "$d/behaviour" || exit 125
read -r seconds < sleep
[ "$seconds" = 0 ] || sleep "$seconds"
for f in writes/*; do
  case "$f" in
    *.out) cat "$f" ;;
    *.err) cat "$f" >&2 ;;
  esac
done
: > "$run.done"
read -r background < background
if [ "$background" = 1 ]; then
  setsid sleep 1000 &
  echo $! > "$run.bg.tmp"
  mv "$run.bg.tmp" "$run.bg"
fi
read -r sig < signal
[ "$sig" = 0 ] || kill -s "$sig" $$
read -r status < status
exit "$status"
)SH";

// Quotes text for bash single quotes.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ScriptRun ParseRun(const std::string& recordPath) {
  const std::vector<std::string> fields = NulFields(ReadFile(recordPath));
  if (fields.size() < 3) Die("malformed script record " + recordPath);
  ScriptRun run;
  run.stdinTarget = fields[0];
  if (fields[1][0] == '1') run.stateAtStart = fields[1].substr(1);
  run.args.assign(fields.begin() + 3, fields.end());
  if (run.args.size() != std::stoul(fields[2])) Die("argument count mismatch in " + recordPath);
  const std::string base = recordPath.substr(0, recordPath.size() - 4);
  run.finished = std::filesystem::exists(base + ".done");
  run.pid = std::stoi(base.substr(base.rfind('-') + 1));
  if (const std::string bg = ReadFile(base + ".bg"); !bg.empty()) run.backgroundPid = std::stoi(bg);
  return run;
}

}  // namespace

ScriptBehaviour ScriptBehaviour::Printing(std::string output, int status) {
  ScriptBehaviour behaviour;
  behaviour.writes.push_back({false, std::move(output)});
  behaviour.exitStatus = status;
  return behaviour;
}

FakeScript::FakeScript(const ScriptBehaviour& behaviour)
    : dir_(std::make_unique<TempDir>("hardenix-script-")) {
  std::filesystem::create_directories(*dir_ / "runs");
  if (mkfifo((*dir_ / "tick").c_str(), 0600) != 0) Die("cannot make the fifo " + *dir_ / "tick");
  Set(behaviour);
}

std::string FakeScript::Text() const {
  return "#!/bin/bash\n# Fake hardening script for tests: records its runs, then does as told.\n"
         "d=" +
         Quoted(dir_->Path()) + "\n" + kBody;
}

void FakeScript::InstallAt(const std::string& hostPath) const {
  WriteFile(hostPath, Text(), 0755);
}

void FakeScript::InstallIn(Sandbox& box) const {
  box.PutFile(kPath, Text(), 0755);
}

void FakeScript::Set(const ScriptBehaviour& behaviour) {
  // Each behaviour gets a folder of its own; the "behaviour" link is then swapped to it by a
  // rename, and a run resolves the link once, so it never mixes two behaviours.
  const std::string version = "behaviour." + std::to_string(++versions_);
  const std::string folder = *dir_ / version;
  WriteFile(folder + "/sleep", std::to_string(behaviour.sleepSeconds));
  WriteFile(folder + "/status", std::to_string(behaviour.exitStatus));
  WriteFile(folder + "/signal", std::to_string(behaviour.killSignal));
  WriteFile(folder + "/background", behaviour.backgroundChild ? "1" : "0");
  std::filesystem::create_directories(folder + "/writes");
  for (size_t i = 0; i < behaviour.writes.size(); ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/writes/%06zu.%s", i,
                  behaviour.writes[i].toStderr ? "err" : "out");
    WriteFile(folder + name, behaviour.writes[i].bytes);
  }
  const std::string link = *dir_ / "behaviour.link";
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(version, link);
  std::filesystem::rename(link, *dir_ / "behaviour");
}

void FakeScript::Hold() {
  WriteFile(*dir_ / "hold", "");
}

void FakeScript::Release() {
  std::filesystem::remove(*dir_ / "hold");
}

std::vector<ScriptRun> FakeScript::Runs() const {
  std::vector<ScriptRun> runs;
  for (const auto& record : SortedFiles(*dir_ / "runs", ".rec")) runs.push_back(ParseRun(record));
  return runs;
}

bool FakeScript::WaitForRuns(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] { return Runs().size() >= count; });
}

bool FakeScript::WaitForFinished(size_t count, std::chrono::milliseconds timeout) const {
  return PollUntil(timeout, [&] {
    auto runs = Runs();
    return std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.finished; }) >=
           static_cast<long>(count);
  });
}

}  // namespace hardenix::support
