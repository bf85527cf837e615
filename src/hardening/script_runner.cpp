// SPDX-License-Identifier: LGPL-2.1-or-later
// Describing a run of the hardening script, and its result-code table.
#include "hardening/script_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string_view>
#include <vector>

#include "hardening/bus_text.h"
#include "hardening/log.h"
#include "hardening/state_file.h"
#include "protocol/error_texts.h"

extern char** environ;

namespace hardenix::hardening {
namespace {

// Run by "/bin/bash -c" with the script path as $0 and the action and flag words as $1 and $2:
// reads the three passwords, each ending in a NUL byte, from standard input (IFS empty and -r:
// byte for byte; bash reads a pipe a byte at a time, so nothing beyond them), turns standard
// input to /dev/null, makes them $3..$5 and sources the script.
constexpr char kPrologue[] =
    "IFS= read -r -d '' hx_p1 && IFS= read -r -d '' hx_p2 &&"
    " IFS= read -r -d '' hx_p3 || exit 126; exec </dev/null;"
    " set -- \"$1\" \"$2\" \"$hx_p1\" \"$hx_p2\" \"$hx_p3\"; unset hx_p1 hx_p2 hx_p3;"
    " . \"$0\"";

// The daemon's umask, from /proc (umask() would change it for a moment under the other
// threads); 022 where /proc does not tell.
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::string currentDirectory() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr && errno == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The run of the script for one switch request, in the daemon's surroundings.
ScriptRun describeRun(const Paths& paths, bool enable, bool deleteadm, const std::string& sysadm,
                      const std::string& secuadm, const std::string& audadm) {
  ScriptRun run;
  run.argv = {paths.shell,
              "-c",
              kPrologue,
              paths.script,
              enable ? "enable" : "disable",
              deleteadm ? "true" : "false"};
  run.input.Reserve(sysadm.size() + secuadm.size() + audadm.size() + 3);
  for (const std::string* password : {&sysadm, &secuadm, &audadm}) {
    run.input.Append(*password);
    run.input.Append(std::string_view("", 1));
  }
  run.environment = currentEnvironment();
  run.umask = currentUmask();
  run.workingDirectory = currentDirectory();
  return run;
}

// The result of an exit-status-0 run: `text` is the output as kept, `code` the output without
// its newlines.
bus::Result<void> mapResult(hxlog::Log& log, const std::string& text, std::string_view code) {
  HXLOG(log, "error code:", text);
  if (code == protocol::kScriptSuccess) return {};
  const auto row =
      std::ranges::find(protocol::kScriptResults, code, &protocol::ScriptResultCode::code);
  const protocol::Failure failure =
      row == protocol::kScriptResults.end() ? protocol::kScriptUnknownResult : row->failure;
  return bus::Error::Failed(protocol::Text(failure, BusSafeText(text)));
}

}  // namespace

std::string ScriptResult::OutputForLaterRecord() const {
  if (!OutputCut()) return output;
  return "[output of " + std::to_string(outputBytes) + " bytes, cut; logged once, above]";
}

bus::Result<void> ScriptOutputResult(hxlog::Log& log, const std::string& output) {
  std::string code = output;
  code.erase(std::remove(code.begin(), code.end(), '\n'), code.end());
  return mapResult(log, output, code);
}

ScriptResult RunConfigureScript(hxlog::Log& log, ScriptStarter& starter, const Paths& paths,
                                bool enable, bool deleteadm, const std::string& sysadmpasswd,
                                const std::string& secuadmpasswd, const std::string& audadmpasswd,
                                bool writeState) {
  if (writeState) {
    if (bus::Result<void> marked =
            WriteHardeningState(paths.stateFile, enable ? kStateOpening : kStateClosing);
        !marked) {
      return {std::move(marked).error(), "", 0};
    }
  }
  RunEnd run =
      starter.Run(describeRun(paths, enable, deleteadm, sysadmpasswd, secuadmpasswd, audadmpasswd));
  const size_t bytes = run.output.Total();
  const std::string code = run.output.Code();
  std::string output = run.output.TakeText();
  if (run.failure.empty()) {
    bus::Result<void> outcome = mapResult(log, output, code);
    return {std::move(outcome), std::move(output), bytes};
  }
  HXLOG(log, "error is: \"", run.failure, "\", stderr out is: \"", output, "\"");
  bus::Error error = bus::Error::Failed(protocol::ScriptFailed(run.failure, BusSafeText(output)));
  return {std::move(error), std::move(output), bytes, run.endKnown};
}

ScriptResult RunConfigureScript(hxlog::Log& log, const Paths& paths, bool enable, bool deleteadm,
                                const std::string& sysadmpasswd, const std::string& secuadmpasswd,
                                const std::string& audadmpasswd, bool writeState) {
  return RunConfigureScript(log, *LocalStarter(), paths, enable, deleteadm, sysadmpasswd,
                            secuadmpasswd, audadmpasswd, writeState);
}

}  // namespace hardenix::hardening
