// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a ChildTask as another user: the child is the test binary itself, started again with the
// task's name, its arguments and a pipe's descriptor in its environment; a gtest event listener
// runs the task before any test, sends back a 4-byte code and the text, and ends the process.
#include "tests/support/caller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace hardenix::support {
namespace {

// The child's environment entries that carry the request.
constexpr char kTaskVar[] = "HARDENIX_CHILD_TASK";
constexpr char kReportVar[] = "HARDENIX_CHILD_REPORT_FD";
constexpr char kArgCountVar[] = "HARDENIX_CHILD_ARGC";
constexpr char kArgVarPrefix[] = "HARDENIX_CHILD_ARG_";

std::map<std::string, ChildTask::Body>& Tasks() {
  static std::map<std::string, ChildTask::Body> tasks;
  return tasks;
}

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

[[noreturn]] void Report(int fd, const CallerResult& result) {
  WriteAll(fd, &result.code, sizeof result.code);
  WriteAll(fd, result.text.data(), result.text.size());
  _exit(0);
}

// Runs the task, turning exceptions into results.
CallerResult Guarded(ChildTask::Body body, const ChildArgs& args) {
  try {
    return body(args);
  } catch (const std::exception& e) {
    return {-1, std::string("exception: ") + e.what()};
  } catch (...) {
    return {-1, "unknown exception"};
  }
}

// Reads everything the child reports, or gives up at the deadline (returns false).
bool ReadReport(int fd, std::chrono::milliseconds timeout, std::string* report) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    report->append(buffer, static_cast<size_t>(n));
  }
}

// The result in a complete report; nullopt when it is too short to hold a code.
std::optional<CallerResult> ParseReport(const std::string& report) {
  CallerResult result;
  if (report.size() < sizeof result.code) return std::nullopt;
  std::memcpy(&result.code, report.data(), sizeof result.code);
  result.text = report.substr(sizeof result.code);
  return result;
}

// --- the child's side of a ChildTask ---

std::string TakeEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  std::string taken = value ? value : "";
  unsetenv(name.c_str());
  return taken;
}

// In a run started by RunAs(ChildTask): runs the task, reports and ends the process.
void RunRequestedTask() {
  if (!std::getenv(kTaskVar)) return;
  const std::string name = TakeEnv(kTaskVar);
  const int fd = std::atoi(TakeEnv(kReportVar).c_str());
  fcntl(fd, F_SETFD, FD_CLOEXEC);  // not for the programs the task starts
  ChildArgs args(std::strtoul(TakeEnv(kArgCountVar).c_str(), nullptr, 10));
  for (size_t i = 0; i < args.size(); ++i) args[i] = TakeEnv(kArgVarPrefix + std::to_string(i));
  auto task = Tasks().find(name);
  if (task == Tasks().end()) Report(fd, {-1, "no child task named " + name});
  Report(fd, Guarded(task->second, args));
}

// Runs the requested task once gtest has started, before any test or fixture: every static
// object (and so every ChildTask) exists by then.
class ChildTaskRunner : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override { RunRequestedTask(); }
};

const bool kRunnerInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ChildTaskRunner);
  return true;
}();

// --- the parent's side ---

const std::string& SelfPath() {
  static const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
  return path;
}

// This process's environment without an earlier request, plus the request for task.
std::vector<std::string> ChildEnvironment(const ChildTask& task, const ChildArgs& args,
                                          int reportFd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HARDENIX_CHILD_", 15) != 0) env.emplace_back(*e);
  }
  env.push_back(std::string(kTaskVar) + "=" + task.Name());
  env.push_back(std::string(kReportVar) + "=" + std::to_string(reportFd));
  env.push_back(std::string(kArgCountVar) + "=" + std::to_string(args.size()));
  for (size_t i = 0; i < args.size(); ++i) {
    env.push_back(kArgVarPrefix + std::to_string(i) + "=" + args[i]);
  }
  return env;
}

// What a finished child reported, or why it reported nothing.
CallerResult Outcome(Process& child, const std::string& report, std::chrono::milliseconds timeout) {
  const std::optional<int> status = child.WaitExit(timeout);
  if (!status) return {-1, "timed out"};
  if (*status >= 128) return {*status, child.Stderr()};
  auto result = ParseReport(report);
  if (*status != 0 || !result) {
    return {-1, "the child reported nothing (exit status " + std::to_string(*status) +
                    "): " + child.Stderr()};
  }
  return *result;
}

}  // namespace

ChildTask::ChildTask(std::string name, Body body) : name_(std::move(name)) {
  if (!Tasks().emplace(name_, body).second) Die("two child tasks named " + name_);
}

CallerResult RunAs(uid_t uid, gid_t gid, const ChildTask& task, const ChildArgs& args,
                   std::chrono::milliseconds timeout) {
  if (geteuid() != 0) return {-1, "switching users needs root"};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  const int reportFd = fds[1];
  // The binary is executed through a descriptor opened as root (Process::Options::user), so
  // the child needs no access to the build folder.
  Process::Options options{
      .argv = {SelfPath()},
      .env = ChildEnvironment(task, args, reportFd),
      .childSetup =
          [=] { return fcntl(reportFd, F_SETFD, 0) == 0 ? nullptr : "keep the report pipe"; },
      .user = User{uid, gid}};
  std::string error;
  auto child = Process::Start(std::move(options), &error);
  close(fds[1]);
  std::string report;
  const bool finished = child && ReadReport(fds[0], timeout, &report);
  close(fds[0]);
  if (!child) return {-1, "cannot start the child: " + error};
  if (!finished) return {-1, "timed out"};  // the child dies with its Process
  return Outcome(*child, report, timeout);
}

}  // namespace hardenix::support
