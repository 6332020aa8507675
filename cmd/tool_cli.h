// The command-line convention of the tools beside the kovra command (kovra
// itself keeps the arguments and messages of the installation's software).
//
//   - Options are parsed with getopt_long: a value is given as --opt=value or
//     --opt value, and a unique prefix of a long option stands for it.
//   - -h and --help print the usage to standard output; --version prints the
//     version; both exit 0 before anything is read or written.
//   - -q and --quiet silence the report of what was done; output the user
//     asked for and errors still appear.
//   - A wrong command line (an unknown option, a missing or malformed value,
//     a wrong number of operands) is reported in one line on standard error
//     and ends with kExitUsage, with nothing touched.
//   - Any other failure ends with kExitFailure; messages read "tool: reason"
//     or "tool: FILE: reason", with FILE as the user typed it.
//   - The exit codes are those scripts know from fsck(8), bits that add up
//     (4 | 8 = 12: damage left, and something could not be checked); a tool
//     that looks for no damage uses only 0, 8 and 16.
//   - UsageError and Fail pass their text through EscapeControls, once: a
//     message is composed from the raw names, paths and texts, and escaped
//     only here, where it reaches the terminal.
#pragma once

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/version.h"

namespace kovra::cli {

inline constexpr int kExitSuccess = 0;  // nothing wrong, everything done
inline constexpr int kExitMended = 1;   // damage found, and mended
inline constexpr int kExitDamage = 4;   // damage found and left as it is
inline constexpr int kExitFailure = 8;  // could not be done, or not wholly checked
inline constexpr int kExitUsage = 16;   // a wrong command line; nothing touched

// One option of a tool, besides the --help, --version and --quiet that every
// tool has.
struct OptionSpec {
  const char* name;       // long name, without the dashes
  char shortName;         // 0 when there is no short form; never 'h' or 'q'
  const char* valueName;  // shown as --name=VALUE; null for an option without value
  const char* help;       // one sentence for --help
};

struct ToolSpec {
  const char* name;                   // the name in messages, usage and --version
  std::vector<const char*> synopsis;  // usage lines, each after the name
  const char* description;            // what the tool does, for --help
  std::vector<OptionSpec> options;
  // Whether options may follow operands. Tools whose operands may begin with
  // '-' (a negative number) set false: the first operand ends the options.
  bool optionsAfterOperands = true;
  // The exit status text of --help, when the tool's differs from kExitStatusHelp.
  const char* exitStatus = nullptr;
};

// What a command line asked for, once its options are known to be right.
struct Arguments {
  // The tool's own options in the order given, as (name, value); value is
  // empty for an option without value.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  bool quiet = false;
};

// The environment variables every tool reads through the library, for --help.
inline constexpr const char* kEnvironmentHelp =
    "  KOVRA_WAIT_SECONDS  seconds to wait for a record or file that another program\n"
    "                      holds before giving up with a message; 0 tries once;\n"
    "                      unset, the library's default waiting applies\n"
    "  KOVRA_DRIVE_X       the directory that the drive letter X: of a stored path\n"
    "                      stands for (KOVRA_DRIVE_C for C:); a drive without one\n"
    "                      does not exist\n";

inline constexpr const char* kExitStatusHelp =
    "Exit status (as fsck's): 0 when done, 8 when it could not be done, 16 when the\n"
    "command line is wrong (then nothing was changed).\n";

// Prints "tool: reason" and the pointer to --help on one line of standard
// error, reason with its control bytes escaped; returns kExitUsage.
inline int UsageError(const ToolSpec& tool, const std::string& reason) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", tool.name,
               EscapeControls(reason).c_str(), tool.name);
  return kExitUsage;
}

// Whether the command line has exactly the operands named (for instance
// {"PathToNode", "DEST"}); when it has not, reports which is missing or which
// is one too many as a usage error and returns kExitUsage.
inline std::optional<int> RequireOperands(const ToolSpec& tool, const Arguments& args,
                                          const std::vector<std::string>& names) {
  const size_t given = args.operands.size();
  if (given == names.size()) return std::nullopt;
  if (given < names.size()) return UsageError(tool, names[given] + " is missing");
  return UsageError(tool,
                    "one " + names.back() + " only: " + args.operands[names.size()]);
}

// Prints "tool: message" on standard error, message with its control bytes
// escaped (so it is composed raw, never escaped before); returns kExitFailure.
inline int Fail(const ToolSpec& tool, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", tool.name, EscapeControls(message).c_str());
  return kExitFailure;
}

// Prints "tool: FILE: reason" on standard error; returns kExitFailure.
inline int FailFile(const ToolSpec& tool, const std::string& file,
                    const std::string& reason) {
  return Fail(tool, file + ": " + reason);
}

// The usage text of --help.
inline std::string HelpText(const ToolSpec& tool) {
  std::string text;
  for (size_t i = 0; i < tool.synopsis.size(); ++i) {
    text += (i == 0 ? "Usage: " : "       ");
    text += std::string(tool.name) + " " + tool.synopsis[i] + "\n";
  }
  text += std::string(tool.description) + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& o : tool.options) {
    std::string left = o.shortName ? std::string("-") + o.shortName + ", " : "    ";
    left += std::string("--") + o.name;
    if (o.valueName) left += std::string("=") + o.valueName;
    rows.emplace_back(left, o.help);
  }
  rows.emplace_back("-q, --quiet", "do not report what was done");
  rows.emplace_back("-h, --help", "show this help and exit");
  rows.emplace_back("    --version", "show the version and exit");
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, help] : rows) {
    text += "  " + left + std::string(width - left.size() + 2, ' ') + help + "\n";
  }
  text += std::string("\nEnvironment:\n") + kEnvironmentHelp + "\n" +
          (tool.exitStatus ? tool.exitStatus : kExitStatusHelp);
  return text;
}

// Parses argv by the tool's options. Returns an exit code when the run ends
// here: 0 after --help or --version, kExitUsage after a one-line report of a
// wrong option. Returns nothing when the tool goes on with *args. Operands
// are not checked: the tool does that, with UsageError.
inline std::optional<int> Parse(const ToolSpec& tool, int argc, char** argv,
                                Arguments* args) {
  constexpr int kFirstLong = 256;    // getopt values of long-only options
  constexpr int kVersion = 1 << 16;  // beyond every option's value
  std::vector<option> longs;
  std::string shorts = tool.optionsAfterOperands ? ":" : "+:";
  for (size_t i = 0; i < tool.options.size(); ++i) {
    const OptionSpec& o = tool.options[i];
    const int val = o.shortName ? o.shortName : kFirstLong + int(i);
    longs.push_back(
        {o.name, o.valueName ? required_argument : no_argument, nullptr, val});
    if (o.shortName) {
      shorts += o.shortName;
      if (o.valueName) shorts += ':';
    }
  }
  longs.push_back({"quiet", no_argument, nullptr, 'q'});
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({"version", no_argument, nullptr, kVersion});
  longs.push_back({nullptr, 0, nullptr, 0});
  shorts += "qh";

  // The option a getopt value stands for, as the user would write it.
  auto nameOf = [&](int val) -> std::string {
    for (const option& o : longs) {
      if (o.name && o.val == val) return std::string("--") + o.name;
    }
    return std::string("-") + char(val);
  };
  auto isKnown = [&](int val) {
    for (const option& o : longs) {
      if (o.name && o.val == val) return true;
    }
    return false;
  };

  opterr = 0;
  optind = 0;  // glibc: start afresh, as if no getopt had run before
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == 'h') {
      std::fputs(HelpText(tool).c_str(), stdout);
      return kExitSuccess;
    }
    if (c == kVersion) {
      std::printf("%s (kovra) %s\n", tool.name, KOVRA_VERSION_STRING);
      return kExitSuccess;
    }
    if (c == 'q') {
      args->quiet = true;
      continue;
    }
    if (c == ':') return UsageError(tool, "option " + nameOf(optopt) + " needs a value");
    if (c == '?') {
      if (optopt != 0 && isKnown(optopt)) {
        return UsageError(tool, "option " + nameOf(optopt) + " takes no value");
      }
      if (optopt != 0)
        return UsageError(tool, std::string("unknown option -") + char(optopt));
      std::string given = argv[optind - 1];
      given = given.substr(0, given.find('='));
      std::string candidates;
      for (const option& o : longs) {
        if (o.name && std::string("--").append(o.name).rfind(given, 0) == 0) {
          candidates += std::string(candidates.empty() ? "" : ", ") + "--" + o.name;
        }
      }
      if (candidates.find(',') != std::string::npos) {
        return UsageError(tool, "option " + given + " is ambiguous: " + candidates);
      }
      return UsageError(tool, "unknown option " + given);
    }
    for (size_t i = 0; i < tool.options.size(); ++i) {
      const OptionSpec& o = tool.options[i];
      if (c == (o.shortName ? o.shortName : kFirstLong + int(i))) {
        args->options.emplace_back(o.name, o.valueName && optarg ? optarg : "");
      }
    }
  }
  for (int i = optind; i < argc; ++i) args->operands.emplace_back(argv[i]);
  return std::nullopt;
}

// Reads a whole decimal integer from low to high; false for anything else
// (an empty text, white space, trailing characters, a value out of range).
inline bool ParseInteger(const std::string& text, long low, long high, long* value) {
  const bool signOrDigit = !text.empty() && (text[0] == '-' || text[0] == '+' ||
                                             (text[0] >= '0' && text[0] <= '9'));
  if (!signOrDigit) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// name joined to a directory the user typed, in the typed path's own style:
// with a backslash when that is the only separator it uses, else with '/'.
inline std::string ShownPath(const std::string& typed, const std::string& name) {
  if (typed.empty()) return name;
  const char last = typed.back();
  if (last == '/' || last == '\\') return typed + name;
  const bool dos =
      typed.find('\\') != std::string::npos && typed.find('/') == std::string::npos;
  return typed + (dos ? "\\" : "/") + name;
}

}  // namespace kovra::cli
