// Running the hardening script (posix_spawn with one output pipe) and its result-code table.
#include "pkg/tools/script_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/tools/bus_text.h"
#include "pkg/tools/log.h"
#include "pkg/tools/paths.h"
#include "pkg/tools/state_file.h"

extern char** environ;

namespace tools {
namespace {

struct ResultCode {
  std::string_view code;
  std::string_view message;  // empty for success
};

constexpr std::array<ResultCode, 13> kResultCodes = {{
    {"0", ""},
    {"1", "Abnormal running status :%s\n"},
    {"-100", "Configuration / restore authentication failed :%s\n"},
    {"-200", "Configuration / restore of autonomous access control failed :%s\n"},
    {"-300", "Failed to configure / restore tags and enforce access control :%s\n"},
    {"-400", "Configuration / restore security audit failed :%s\n"},
    {"-500", "Failed to configure / restore data integrity :%s\n"},
    {"-600", "Failed to configure / restore data confidentiality :%s\n"},
    {"-700", "Failed to configure / restore network security :%s\n"},
    {"-800", "Configuration / restore run security failed :%s\n"},
    {"-900", "Failed to configure / restore resource utilization :%s\n"},
    {"-1000", "Failed to configure / restore user login access control :%s\n"},
    {"-1100", "Failed to configure / restore trusted metrics :%s\n"},
}};
constexpr std::string_view kUnknownCode = "error output: %s\n";

// The format with its one "%s" replaced by `value`.
std::string fillIn(std::string_view format, std::string_view value) {
  const size_t at = format.find("%s");
  return std::string(format.substr(0, at)) + std::string(value) +
         std::string(format.substr(at + 2));
}

// What a finished child tells: an empty failure text means exit status 0.
struct ChildRun {
  std::string failure;
  std::string output;
};

std::string waitStatusFailure(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  const int sig = WTERMSIG(status);
  const char* description = sigdescr_np(sig);
  return "signal: " + (description ? std::string(description) : "signal " + std::to_string(sig));
}

std::string readUntilEof(int fd) {
  std::string output;
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return output;
    output.append(buffer.data(), static_cast<size_t>(n));
  }
}

// Reaps the child and describes how it ended (empty for exit status 0).
std::string reapChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return waitStatusFailure(status);
    if (errno != EINTR) return "wait: " + std::string(std::strerror(errno));
  }
}

// Child set-up: stdin from /dev/null, stdout and stderr into the pipe, nothing else inherited.
void prepareFileActions(posix_spawn_file_actions_t& actions, int pipeWriteEnd) {
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeWriteEnd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// The child starts with default handlers and an empty mask, whatever the daemon ignores.
void prepareAttributes(posix_spawnattr_t& attributes) {
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

int spawn(const std::vector<const std::string*>& args, int pipeWriteEnd, pid_t& pid) {
  std::vector<char*> argv;
  for (const std::string* arg : args) argv.push_back(const_cast<char*>(arg->c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  prepareFileActions(actions, pipeWriteEnd);
  prepareAttributes(attributes);
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Runs args[0] with the given arguments and collects its combined output.
ChildRun runChild(const std::vector<const std::string*>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe: " + std::string(std::strerror(errno)), ""};
  pid_t pid = -1;
  const int rc = spawn(args, fds[1], pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {"start " + *args[0] + ": " + std::strerror(rc), ""};
  }
  ChildRun run;
  run.output = readUntilEof(fds[0]);
  ::close(fds[0]);
  run.failure = reapChild(pid);
  return run;
}

std::string removeNewlines(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

}  // namespace

bus::MaybeErr errorHandler(const std::string& output) {
  HXLOG("error code:", output);
  const std::string code = removeNewlines(output);
  const auto row = std::find_if(kResultCodes.begin(), kResultCodes.end(),
                                [&](const ResultCode& r) { return r.code == code; });
  const std::string_view format = row == kResultCodes.end() ? kUnknownCode : row->message;
  if (format.empty()) return std::nullopt;
  return bus::Err::Msg(fillIn(format, BusSafeText(output)));
}

ScriptResult RunConfigureScript(bool enable, bool deleteadm, const std::string& sysadmpasswd,
                                const std::string& secuadmpasswd, const std::string& audadmpasswd,
                                bool writeState) {
  if (writeState) (void)ModifyEnhanceStatus(enable ? kStateOpening : kStateClosing);
  const Paths& paths = GetPaths();
  const std::string action = enable ? "enable" : "disable";
  const std::string flag = deleteadm ? "true" : "false";
  ChildRun run = runChild(
      {&paths.shell, &paths.script, &action, &flag, &sysadmpasswd, &secuadmpasswd, &audadmpasswd});
  if (run.failure.empty()) {
    bus::MaybeErr error = errorHandler(run.output);
    return {std::move(error), std::move(run.output)};
  }
  HXLOG("error is: \"", run.failure, "\", stderr out is: \"", run.output, "\"");
  bus::Err error = bus::Err::Msg(run.failure + ": " + BusSafeText(run.output));
  return {std::move(error), std::move(run.output)};
}

}  // namespace tools
