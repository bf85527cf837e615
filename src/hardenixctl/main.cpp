// SPDX-License-Identifier: LGPL-2.1-or-later
// hardenixctl: query and control the hardening daemon from the command line.
//
// A table of subcommands, each with its number of arguments and a line of help, and a table of
// options in the manner of systemd's tools: long options with "=VALUE" or the next argument,
// short ones that may be combined ("-qH host", "-dHhost"). Options come before or after the
// subcommand, and negative numbers are arguments (get-label -1). Without a subcommand it shows
// the status.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hardenixctl/commands.h"

using namespace hardenix;

namespace {

struct Verb {
  const char* name;
  size_t args;  // exact number of arguments
  const char* synopsis;
  const char* help;
  int (*run)(const ctl::Options&, const ctl::Args&);
  bool printsData;  // takes --json
};

constexpr Verb kVerbs[] = {
    {"status", 0, "", "Show the hardening state and its last switch", ctl::Status, true},
    {"history", 0, "", "List the switches recorded in the journal", ctl::History, true},
    {"enable", 0, "", "Switch the hardening on", ctl::Enable, false},
    {"disable", 0, "", "Switch the hardening off", ctl::Disable, false},
    {"get-label", 1, "N", "Show the mount-context labels of device type N", ctl::GetLabel, true},
    {"set-label", 3, "KIND DEVICE LABEL",
     "Set label KIND (1 or rootcontext, 2 or defcontext) of device type DEVICE", ctl::SetLabel,
     false},
    {"seuser", 1, "NAME", "Show the SELinux user and level of account NAME", ctl::SEUser, true},
    {"monitor", 0, "", "Print each Receipt of the daemon until interrupted", ctl::Monitor, true},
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
      "  -q --quiet                    Print no informational messages\n"
      "     --no-pager                 Accepted; the output is never paged\n"
      "  -d --delete-admins            enable/disable: set the script's deleteadm flag\n"
      "     --no-ask-password          Start no authentication agent on this terminal\n"
      "     --timeout=SECONDS          Give up a call after SECONDS (0: never; default %lld)\n"
      "     --verbose                  Also show errors exactly as the daemon sent them\n"
      "     --json=pretty|short|off    Generate JSON output\n"
      "  -D --directory=DIR            Read the switch records from journal files in DIR\n"
      "  -H --host=[USER@]HOST         Use the system bus of HOST (through ssh)\n"
      "  -M --machine=CONTAINER        Use the system bus of a local container\n\n"
      "enable and disable ask polkit first, then read the system, security and audit\n"
      "administrator passwords from the terminal without echo, or one per line from\n"
      "standard input when it is not a terminal; never from the command line.\n\n"
      "See the hardenixctl(1) man page for details.\n",
      static_cast<long long>(ctl::kDefaultTimeout.count()));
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

enum class Takes { kNothing, kValue, kOptionalValue };  // an optional value only after "="

struct OptionSpec {
  const char* longName;
  char shortName;  // 0: none
  Takes takes;
};

constexpr OptionSpec kOptions[] = {
    {"help", 'h', Takes::kNothing},
    {"version", 0, Takes::kNothing},
    {"quiet", 'q', Takes::kNothing},
    {"no-pager", 0, Takes::kNothing},
    {"delete-admins", 'd', Takes::kNothing},
    {"no-ask-password", 0, Takes::kNothing},
    {"timeout", 0, Takes::kValue},
    {"verbose", 0, Takes::kNothing},
    {"json", 0, Takes::kOptionalValue},
    {"directory", 'D', Takes::kValue},
    {"host", 'H', Takes::kValue},
    {"machine", 'M', Takes::kValue},
};

const OptionSpec* findLong(const std::string& name) {
  for (const OptionSpec& option : kOptions) {
    if (name == option.longName) return &option;
  }
  return nullptr;
}

const OptionSpec* findShort(char name) {
  for (const OptionSpec& option : kOptions) {
    if (option.shortName != 0 && name == option.shortName) return &option;
  }
  return nullptr;
}

// Applies one option to `options`. Returns -1 to go on, or the exit status.
int apply(const OptionSpec& option, const std::string& value, ctl::Options& options) {
  const std::string name = option.longName;
  if (name == "help") {
    printHelp();
    return 0;
  }
  if (name == "version") {
    std::printf("hardenixctl %s\n", HARDENIX_VERSION);
    return 0;
  }
  if (name == "quiet") options.quiet = true;
  if (name == "delete-admins") options.deleteAdmins = true;
  if (name == "no-ask-password") options.askPassword = false;
  if (name == "verbose") options.verbose = true;
  if (name == "directory") options.directory = value;
  if (name == "host") options.host = value;
  if (name == "machine") options.machine = value;
  if (name == "json") {
    const std::optional<ctl::json::Format> format =
        value.empty() ? ctl::json::Format::kShort : ctl::json::ParseFormat(value);
    if (!format)
      return ctl::UsageError("Invalid --json mode '" + value + "': use short, pretty or off.");
    options.json = *format;
  }
  if (name == "timeout") {
    const std::optional<std::chrono::seconds> timeout = parseSeconds(value);
    if (!timeout) return ctl::UsageError("Invalid timeout '" + value + "': give whole seconds.");
    options.timeout = *timeout;
  }
  return -1;
}

// The state of walking through the command line.
struct Cursor {
  int argc;
  char** argv;
  int i;
  // The next argument, taken as the value of the current option; false when there is none.
  bool takeNext(std::string& value) {
    if (i + 1 >= argc) return false;
    value = argv[++i];
    return true;
  }
};

int needsValue(const std::string& shown) {
  return ctl::UsageError("Option '" + shown + "' needs a value.");
}

// "--name", "--name=value" or "--name value".
int parseLong(Cursor& at, ctl::Options& options) {
  const std::string arg = at.argv[at.i];
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const OptionSpec* option = findLong(name);
  if (!option || (option->takes == Takes::kNothing && eq != std::string::npos)) {
    return ctl::UsageError("Unknown option '" + arg + "'.");
  }
  std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
  if (option->takes == Takes::kValue) {
    if (eq == std::string::npos && !at.takeNext(value)) return needsValue("--" + name);
    if (value.empty()) return needsValue("--" + name);
  }
  return apply(*option, value, options);
}

// "-q", "-dq", "-HHOST", "-qH HOST": flags, and at most one value option that takes the rest of
// the argument or the next one.
int parseShort(Cursor& at, ctl::Options& options) {
  const std::string arg = at.argv[at.i];
  for (size_t j = 1; j < arg.size(); ++j) {
    const OptionSpec* option = findShort(arg[j]);
    if (!option) return ctl::UsageError("Unknown option '-" + std::string(1, arg[j]) + "'.");
    std::string value;
    const bool takesValue = option->takes == Takes::kValue;
    if (takesValue) {
      value = arg.substr(j + 1);
      if (value.empty() && !at.takeNext(value)) return needsValue("-" + std::string(1, arg[j]));
      if (value.empty()) return needsValue("-" + std::string(1, arg[j]));
    }
    if (int status = apply(*option, value, options); status >= 0) return status;
    if (takesValue) break;
  }
  return -1;
}

// Parses the options, before or after the command, into `options` and leaves the command and
// its arguments in `rest`. Negative numbers and everything after "--" are arguments. Returns
// -1 to go on, or the exit status.
int parseOptions(int argc, char** argv, ctl::Options& options, ctl::Args& rest) {
  bool optionsEnded = false;
  for (Cursor at{argc, argv, 1}; at.i < argc; ++at.i) {
    const std::string arg = argv[at.i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' || isNegativeNumber(arg)) {
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const int status = arg.starts_with("--") ? parseLong(at, options) : parseShort(at, options);
    if (status >= 0) return status;
  }
  if (!options.host.empty() && !options.machine.empty()) {
    return ctl::UsageError("--host and --machine cannot be used together.");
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
      return ctl::UsageError("'" + name + "' takes " + std::to_string(verb.args) + " argument(s).");
    }
    if (options.deleteAdmins && verb.run != ctl::Enable && verb.run != ctl::Disable) {
      return ctl::UsageError("--delete-admins applies to enable and disable only.");
    }
    if (options.json != ctl::json::Format::kOff && !verb.printsData) {
      return ctl::UsageError(
          "--json applies to status, history, get-label, seuser and monitor "
          "only.");
    }
    return verb.run(options, args);
  }
  return ctl::UsageError("Unknown command '" + name + "'.");
}
