// Runs test code as another user in a forked child; the result comes back through a pipe as
// a 4-byte code followed by the text.
#include "tests/support/caller.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace support {
namespace {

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

CallerResult RunInChild(uid_t uid, gid_t gid, const std::function<CallerResult()>& fn) {
  if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
    return {-1, std::string("cannot switch user: ") + std::strerror(errno)};
  }
  try {
    return fn();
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

}  // namespace

CallerResult RunAs(uid_t uid, gid_t gid, const std::function<CallerResult()>& fn,
                   std::chrono::milliseconds timeout) {
  if (geteuid() != 0) return {-1, "switching users needs root"};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return {-1, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    Report(fds[1], RunInChild(uid, gid, fn));
  }
  close(fds[1]);
  std::string report;
  const bool finished = ReadReport(fds[0], timeout, &report);
  close(fds[0]);
  if (!finished) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished) return {-1, "timed out"};
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), ""};
  CallerResult result;
  if (report.size() < sizeof result.code) return {-1, "the child reported nothing"};
  std::memcpy(&result.code, report.data(), sizeof result.code);
  result.text = report.substr(sizeof result.code);
  return result;
}

}  // namespace support
