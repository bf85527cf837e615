// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenix-daemon: the hardening daemon's entry point. Prepares the log, puts the hardening
// object on the system bus under com.velmor.daemon.Hardenix (its audit records going to the
// journal), and serves until the idle auto-quit ends it. Exit status 0 after the auto-quit, 2
// when start-up fails (the reason on standard error), 3 when the connection to the bus is lost
// (a log record says so); SIGTERM ends it by that signal. Every way out lets a running hardening
// switch finish and record its state first.
//
// Started by bus activation, it takes no arguments; --help and --version are answered before
// anything else happens, so asking them touches neither the log nor the bus.
//
// The process is not dumpable: no core file and no ptrace of a process that holds the
// administrators' passwords while a switch runs.
//
// The bounds it keeps (the wait for the authority, the size of the log) come from limits.h:
// this program is built with their fixed values, and only the tests link it with shorter ones.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "daemon/limits.h"
#include "daemon/object.h"
#include "daemon/serve.h"
#include "hardening/audit.h"
#include "hardening/log.h"
#include "hardening/paths.h"
#include "hardening/unit_starter.h"
#include "os/file_io.h"

using namespace hardenix;

namespace {

constexpr char kLogDir[] = "/var/log/velmor/hardenix/";
constexpr char kLogFile[] = "/var/log/velmor/hardenix/hardenix-daemon.log";
constexpr int kStartFailed = 2;
constexpr int kBusLost = 3;

// Creates `dir` and its missing parents with `mode`; errors are left to the next step.
void makeDirs(const std::string& dir, mode_t mode) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    (void)mkdir(dir.substr(0, slash).c_str(), mode);
  }
  (void)mkdir(dir.c_str(), mode);
}

// Creates the log folder when it is missing. Any other failure to look at it creates nothing.
void prepareLogDir() {
  struct stat st;
  if (stat(kLogDir, &st) != 0 && errno == ENOENT) makeDirs(kLogDir, 0664);
}

int stop(const std::string& why) {
  const char* end = !why.empty() && why.back() == '\n' ? "" : "\n";
  std::fprintf(stderr, "hardenix-daemon: %s%s", why.c_str(), end);
  return kStartFailed;
}

// Runs on the connection's I/O thread when the bus goes away (dbus-daemon stopped or
// restarted). No call can be answered and the name is gone, so the daemon ends instead of
// idling towards a check it would never pass; bus activation starts a fresh one. A hardening
// run still going is let finish first, so that the state file records its end. Records are
// written straight to the log's descriptor, so nothing is lost by _exit.
void endOnBusLoss(const daemon::Service& service) {
  HXLOG(service.object->Log(), "hardenix-daemon: connection to the bus lost, exiting");
  std::fputs("hardenix-daemon: connection to the bus lost\n", stderr);
  daemon::StopAfterBusLoss(service, [] { _exit(kBusLost); });
}

// Temporary files that writes killed before their rename left beside the state and label
// files (a crash, SIGKILL) are of no use to anyone.
void removeLeftovers(const hardening::Paths& paths) {
  for (const std::string* file : {&paths.stateFile, &paths.labelFile}) {
    (void)os::RemoveStaleTemps(*file);
  }
}

// Steps after `log` is open; the caller closes it on every way out. False when calls were
// still running at the end.
bool serveUntilIdle(const daemon::Limits& limits, std::shared_ptr<hxlog::Log> log, int& status) {
  HXLOG(*log, "hardenix-daemon start");
  const hardening::Paths paths;  // the fixed locations
  removeLeftovers(paths);
  auto conn = daemon::ConnectSystemService();
  if (!conn.ok()) {
    status = stop(conn.error().text());
    return true;
  }
  dbusutil::Service& onBus = *conn.value();
  auto authorize = [&onBus, wait = limits.authorityWait](const std::string& sender) {
    return daemon::Authorize(onBus, sender, wait);
  };
  const daemon::Service service{
      conn.value(),
      std::make_shared<daemon::Object>(onBus, log, authorize, paths, hardening::ChooseStarter(),
                                       audit::JournalTrail())};
  if (auto watched = daemon::WatchSigterm(service); !watched) {
    status = stop(watched.error().text());
    return true;
  }
  service.conn->Conn().OnDisconnect([service] { endOnBusLoss(service); });
  if (auto exported = daemon::Init(service); !exported) {
    status = stop(exported.error().text());
    return true;
  }
  status = 0;
  return daemon::Loop(service);
}

// What the command line asks for: -1 to start the daemon, else the exit status after --help,
// --version or an argument the daemon does not take.
int answerCommandLine(int argc, char** argv) {
  if (argc < 2) return -1;
  const std::string arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("hardenix-daemon %s\n", HARDENIX_VERSION);
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    std::printf(
        "hardenix-daemon [--help|--version]\n\n"
        "The hardening daemon of com.velmor.daemon.Hardenix on the system bus. It is started by\n"
        "bus activation and ends by itself when idle; see hardenix-daemon(8).\n");
    return 0;
  }
  std::fprintf(stderr, "hardenix-daemon: unexpected argument '%s' (see --help)\n", arg.c_str());
  return kStartFailed;
}

// glibc gives threads malloc arenas of their own, up to eight per CPU, and keeps what each
// arena freed. Worker threads come and go with bursts of calls, so each burst would leave
// memory behind in new arenas; the daemon's calls are short and few, so one shared arena costs
// nothing measurable and keeps the resident size flat.
void shareOneMallocArena() {
  (void)mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (const int answered = answerCommandLine(argc, argv); answered >= 0) return answered;
  const daemon::Limits& limits = daemon::DaemonLimits();
  daemon::BlockSigterm();
  (void)prctl(PR_SET_DUMPABLE, 0);
  shareOneMallocArena();
  prepareLogDir();
  // The log outlives main's frame: the connection's I/O thread may still write to it.
  const auto log = std::make_shared<hxlog::Log>();
  if (auto opened = log->OpenFile(kLogFile, limits.logCap); !opened) {
    return stop(opened.error().text());
  }
  int status = 0;
  const bool allAnswered = serveUntilIdle(limits, log, status);
  // Calls still running at the end: static destructors must not run under their workers.
  if (!allAnswered) _exit(status);
  log->CloseFile();
  return status;
}
