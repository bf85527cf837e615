// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenixctl: query and control the hardening daemon from the command line.
//
// A table of subcommands, each with its number of arguments and a line of help; the global
// options come before or after the subcommand, and negative numbers are arguments
// (get-label -1). Without a subcommand it shows the status.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hardenixctl/commands.h"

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
      "     --version                  Show the version\n"
      "  -d --delete-admins            enable/disable: set the script's deleteadm flag\n"
      "     --no-ask-password          Start no authentication agent on this terminal\n"
      "     --timeout=SECONDS          Give up a call after SECONDS (0: never; default %lld)\n"
      "     --verbose                  Also show errors exactly as the daemon sent them\n"
      "     --json                     status: print {\"state\":\"...\"}\n"
      "  -H --host=[USER@]HOST         Use the system bus of HOST (through ssh)\n"
      "  -M --machine=CONTAINER        Use the system bus of a local container\n\n"
      "enable and disable read the system, security and audit administrator passwords from\n"
      "the terminal without echo, or one per line from standard input when it is not a\n"
      "terminal. They never take them from the command line.\n\n"
      "Exit status: 0 on success, %d on failure, %d on a usage error.\n",
      static_cast<long long>(ctl::kDefaultTimeout.count()), ctl::kExitFailure, ctl::kExitUsage);
}

int usageError(const std::string& text) {
  std::fprintf(stderr, "%s\nSee 'hardenixctl --help'.\n", text.c_str());
  return ctl::kExitUsage;
}

// "-1", "-42": an argument, not an option.
bool isNegativeNumber(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' &&
         arg.find_first_not_of("0123456789", 1) == std::string::npos;
}

// A number of seconds, "0" included; at most a year, so that it converts to microseconds.
std::optional<std::chrono::seconds> parseSeconds(const std::string& text) {
  constexpr long long kYear = 366LL * 24 * 3600;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kYear) {
    return std::nullopt;
  }
  return std::chrono::seconds(value);
}

// Parses the options, before or after the command, into `options` and leaves the command and
// its arguments in `rest`. Negative numbers and everything after "--" are arguments. Returns
// -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, ctl::Options& options, ctl::Args& rest) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || isNegativeNumber(arg)) {
      rest.push_back(arg);
      continue;
    }
    // The value of -H/-M/--host/--machine: "--host=X", "-HX" or the next argument.
    std::string value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    } else if (!arg.starts_with("--") && arg.size() > 2) {
      value = arg.substr(2);
      arg.resize(2);
      hasValue = true;
    }
    const bool takesValue =
        arg == "-H" || arg == "--host" || arg == "-M" || arg == "--machine" || arg == "--timeout";
    if (takesValue && !hasValue && i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    if (takesValue && value.empty()) return usageError("Option '" + arg + "' needs a value.");
    if (hasValue && !takesValue)
      return usageError("Unknown option '" + std::string(argv[i]) + "'.");
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    } else if (arg == "--version") {
      std::printf("hardenixctl %s\n", HARDENIX_VERSION);
      return 0;
    } else if (arg == "-d" || arg == "--delete-admins") {
      options.deleteAdmins = true;
    } else if (arg == "--no-ask-password") {
      options.askPassword = false;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-H" || arg == "--host") {
      options.host = value;
    } else if (arg == "-M" || arg == "--machine") {
      options.machine = value;
    } else if (arg == "--timeout") {
      const std::optional<std::chrono::seconds> timeout = parseSeconds(value);
      if (!timeout) return usageError("Invalid timeout '" + value + "': give whole seconds.");
      options.timeout = *timeout;
    } else {
      return usageError("Unknown option '" + std::string(argv[i]) + "'.");
    }
  }
  if (!options.host.empty() && !options.machine.empty()) {
    return usageError("--host and --machine cannot be used together.");
  }
  return -1;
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
    if (options.json && verb.run != ctl::Status) {
      return usageError("--json applies to status only.");
    }
    return verb.run(options, args);
  }
  return usageError("Unknown command '" + name + "'.");
}
