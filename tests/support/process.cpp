// SPDX-License-Identifier: LGPL-2.1-or-later
// Child processes for tests: fork/exec with an optional in-child set-up step, output drained
// by threads, exit observed by a waiter thread.
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "tests/support/temp_dir.h"

namespace hardenix::support {
namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reports a failed step to the parent through the error pipe: "<step>\0<errno>".
[[noreturn]] void FailInChild(int errorFd, const char* step) {
  int code = errno;
  ssize_t ignored = write(errorFd, step, strlen(step) + 1);
  ignored = write(errorFd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

// Reads the child's failure report; empty when exec succeeded (the pipe closed on exec).
std::string ReadChildFailure(int errorFd) {
  std::string report;
  char buffer[256];
  ssize_t n;
  while ((n = read(errorFd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  const size_t nul = report.find('\0');
  if (nul == std::string::npos) return "";
  int code = 0;
  if (report.size() >= nul + 1 + sizeof code)
    std::memcpy(&code, report.data() + nul + 1, sizeof code);
  return report.substr(0, nul) + ": " + std::strerror(code);
}

// Becomes `user` with no supplementary groups; returns the failed step or nullptr.
const char* SwitchUser(const User& user) {
  if (setgroups(0, nullptr) != 0) return "setgroups";
  if (setgid(user.gid) != 0) return "setgid";
  return setuid(user.uid) != 0 ? "setuid" : nullptr;
}

// True when any user may read the file at path by that path: the file is readable by others
// and every folder above it searchable by others (access control lists aside).
bool ReadableByEveryone(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (auto folder = path.parent_path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    if (stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// The compiled program at path when every user may read it there, otherwise a copy of it in a
// folder every user may enter, made once per test process (the path itself when it cannot be
// copied). The child runs it from a descriptor and needs no path to it, but a sanitizer in the
// child reads its own binary by path to symbolize a report, and its suppressions match the
// symbolized names: from a build tree only root can enter, a child running as another user
// would report with no names, and a race that the suppressions cover would fail its test.
std::string ReachableCopy(const std::string& path) {
  // Removed at exit by the process that made it only: a forked child that calls exit() leaves
  // it to its parent.
  struct CopiesFolder {
    TempDir* dir = new TempDir("hardenix-programs-", 0755);
    const pid_t owner = getpid();
    ~CopiesFolder() {
      if (getpid() == owner) delete dir;
    }
  };
  if (ReadableByEveryone(path)) return path;
  static std::mutex mutex;
  static std::map<std::string, std::string> copies;
  static const CopiesFolder folder;
  const std::lock_guard lock(mutex);
  auto [at, added] = copies.try_emplace(path, path);
  if (added) {
    namespace fs = std::filesystem;
    const std::string copy =
        *folder.dir / (std::to_string(copies.size()) + "-" + fs::path(path).filename().string());
    std::error_code failed;
    fs::copy_file(path, copy, failed);
    if (!failed) fs::permissions(copy, fs::perms(0755), failed);
    if (!failed) at->second = copy;
  }
  return at->second;
}

// A descriptor of the program's reachable copy for a child that switches users, or -1 to
// execute the program by its path: when it cannot be opened (the exec then reports why) or when
// it is a script, whose interpreter would be handed a /dev/fd path that close-on-exec has
// already closed.
int OpenCompiledProgram(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char magic[2] = {};
  const bool script = pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  close(fd);
  return script ? -1 : open(ReachableCopy(path).c_str(), O_RDONLY | O_CLOEXEC);
}

bool HasLine(const std::string& text, const std::string& line) {
  const std::string needle = line + "\n";
  return text.rfind(needle, 0) == 0 || text.find("\n" + needle) != std::string::npos;
}

}  // namespace

std::unique_ptr<Process> Process::Start(Options options, std::string* error) {
  std::vector<char*> argv = Pointers(options.argv);
  std::vector<char*> envp = Pointers(options.env);
  int out[2], err[2], report[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    return nullptr;
  }
  const int program = options.user ? OpenCompiledProgram(options.argv.at(0)) : -1;
  const pid_t parent = getpid();
  std::unique_ptr<Process> process(new Process());
  process->pid_ = fork();
  if (process->pid_ < 0) Die("fork failed");
  if (process->pid_ == 0) {
    close(report[0]);
    // The child must not outlive a test binary that crashed before its destructor ran.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (options.childSetup) {
      if (const char* step = options.childSetup()) FailInChild(report[1], step);
    }
    if (options.user) {
      if (const char* step = SwitchUser(*options.user)) FailInChild(report[1], step);
    }
    const int in = options.stdinFd >= 0 ? options.stdinFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      FailInChild(report[1], "redirect");
    }
    if (program >= 0) {
      fexecve(program, argv.data(), envp.data());
    } else {
      execve(argv[0], argv.data(), envp.data());
    }
    FailInChild(report[1], "exec");
  }
  if (program >= 0) close(program);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  process->Launch(out[0], err[0]);
  *error = ReadChildFailure(report[0]);
  close(report[0]);
  if (!error->empty()) return nullptr;  // the destructor reaps the failed child
  return process;
}

std::unique_ptr<Process> Process::StartOrDie(Options options) {
  const std::string program = options.argv.empty() ? "" : options.argv[0];
  std::string error;
  auto process = Start(std::move(options), &error);
  if (!process) Die("cannot start " + program + ": " + error);
  return process;
}

void Process::Launch(int outFd, int errFd) {
  threads_.emplace_back(&Process::Drain, this, outFd, &out_);
  threads_.emplace_back(&Process::Drain, this, errFd, &err_);
  threads_.emplace_back(&Process::Reap, this);
}

void Process::Drain(int fd, std::string* sink) {
  char buffer[4096];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) break;
    sink->append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  --openStreams_;
  changed_.notify_all();
}

void Process::Reap() {
  // Wait without reaping, record the status under the lock, then reap: Signal() checks the
  // status under the same lock, so it never signals a pid that the kernel may have recycled.
  siginfo_t info{};
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  int ignored;
  while (waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
  changed_.notify_all();
}

Process::~Process() {
  Signal(SIGKILL);
  for (auto& thread : threads_) thread.join();
}

template <typename Ready>
bool Process::WaitUntil(std::chrono::milliseconds timeout, Ready ready) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, ready);
}

bool Process::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return HasLine(out_, line); });
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return out_.find(text) != std::string::npos; });
}

bool Process::WaitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil(timeout, [&] { return err_.find(text) != std::string::npos; });
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  if (!WaitUntil(timeout, [&] { return status_.has_value(); })) return std::nullopt;
  // A grandchild may still hold the pipes open; give the streams a moment, not forever.
  WaitUntil(std::chrono::seconds(2), [&] { return openStreams_ == 0; });
  std::lock_guard lock(mu_);
  return status_;
}

bool Process::Running() const {
  std::lock_guard lock(mu_);
  return !status_.has_value();
}

bool Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (status_.has_value()) return false;
  return kill(pid_, sig) == 0;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> TsanOptions() {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (!options) return {};
  return {std::string("TSAN_OPTIONS=") + options};
}

}  // namespace hardenix::support
