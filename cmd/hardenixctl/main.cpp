// hardenixctl: query and control the hardening daemon from the command line.
//
// A table of subcommands, each with its number of arguments and a line of help; the global
// options come before or after the subcommand. Without a subcommand it shows the status.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/hardenixctl/commands.h"

namespace {

struct Verb {
  const char* name;
  size_t args;  // exact number of arguments
  const char* synopsis;
  const char* help;
  int (*run)(const ctl::Options&, const ctl::Args&);
};

constexpr Verb kVerbs[] = {
    {"status", 0, "", "Show the hardening state", ctl::Status},
    {"enable", 0, "", "Switch the hardening on", ctl::Enable},
    {"disable", 0, "", "Switch the hardening off", ctl::Disable},
    {"get-label", 1, "N", "Show the mount-context labels of device type N", ctl::GetLabel},
    {"set-label", 3, "KIND DEVICE LABEL",
     "Set label KIND (1 or rootcontext, 2 or defcontext) of device type DEVICE", ctl::SetLabel},
    {"seuser", 1, "NAME", "Show the SELinux user and level of account NAME", ctl::SEUser},
    {"monitor", 0, "", "Print each Receipt of the daemon until interrupted", ctl::Monitor},
};

void printHelp() {
  std::printf(
      "hardenixctl [OPTIONS...] COMMAND ...\n\n"
      "Query or change the system's security hardening.\n\n"
      "Commands:\n");
  for (const Verb& verb : kVerbs) {
    std::string head = std::string(verb.name) + " " + verb.synopsis;
    std::printf("  %-29s %s\n", head.c_str(), verb.help);
  }
  std::printf(
      "\nOptions:\n"
      "  -h --help                     Show this help\n"
      "  -d --delete-admins            enable/disable: set the script's deleteadm flag\n"
      "     --no-ask-password          Do not ask for authentication\n\n"
      "enable and disable read the system, security and audit administrator passwords from\n"
      "the terminal without echo, or one per line from standard input when it is not a\n"
      "terminal.\n\n"
      "Exit status: 0 on success, %d on failure, %d on a usage error.\n",
      ctl::kExitFailure, ctl::kExitUsage);
}

enum { kOptNoAskPassword = 0x100 };

// Parses the options into `options` and leaves the subcommand and its arguments in `rest`.
// Returns -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, ctl::Options& options, ctl::Args& rest) {
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'},
      {"delete-admins", no_argument, nullptr, 'd'},
      {"no-ask-password", no_argument, nullptr, kOptNoAskPassword},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "hd", kLong, nullptr)) >= 0) {
    switch (c) {
      case 'h':
        printHelp();
        return 0;
      case 'd':
        options.deleteAdmins = true;
        break;
      case kOptNoAskPassword:
        options.askPassword = false;
        break;
      default:  // getopt has printed what is wrong
        return ctl::kExitUsage;
    }
  }
  rest.assign(argv + optind, argv + argc);
  return -1;
}

int usageError(const std::string& text) {
  std::fprintf(stderr, "%s\nSee 'hardenixctl --help'.\n", text.c_str());
  return ctl::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  ctl::Options options;
  ctl::Args rest;
  if (int status = parseOptions(argc, argv, options, rest); status >= 0) return status;
  const std::string name = rest.empty() ? "status" : rest[0];
  const ctl::Args args = rest.empty() ? ctl::Args{} : ctl::Args(rest.begin() + 1, rest.end());
  for (const Verb& verb : kVerbs) {
    if (name != verb.name) continue;
    if (args.size() != verb.args) {
      return usageError("'" + name + "' takes " + std::to_string(verb.args) + " argument(s).");
    }
    if (options.deleteAdmins && verb.run != ctl::Enable && verb.run != ctl::Disable) {
      return usageError("--delete-admins applies to enable and disable only.");
    }
    return verb.run(options, args);
  }
  return usageError("Unknown command '" + name + "'.");
}
