// kovra-dump: prints the records of the installation's files by name.
//
//   kovra-dump [OPTION]... FILE...
//     --json --records=N[-M] --format=NAME --all --skip-empty
//
// Each record is shown with its fields by the names, offsets and types of its
// format's table: numbers, text decoded from code page 437 (the raw bytes
// beside it where they are not plain ASCII), flags as the bits set, reserved
// areas pointed out where they are not zero; files the library only moves,
// and files it does not know, as bytes. The format comes from the file's name
// unless --format names one. In the name indexes, where empty slots are the
// rule, the empty ones are counted in one line rather than shown, unless
// --all; --skip-empty keeps its older meaning (every format's empty records
// left out, uncounted) for the scripts that use it. Records are read in
// pieces, each under a shared lock held only for its read, so running nodes
// are not held up. Nothing is ever written to the files.

#include <cstdio>
#include <string>
#include <vector>

#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/dump.h"
#include "tools/progress.h"

namespace {

using namespace kovra;

const std::string kFormatHelp = "read FILE as format NAME: " + tools::FormatNames();

const cli::ToolSpec kTool = {
    "kovra-dump",
    {"[OPTION]... FILE..."},
    "Prints every record of each FILE with its fields by name, offset and value:\n"
    "text decoded from code page 437 with the raw bytes beside it, flags as the\n"
    "bits set, reserved areas pointed out when not zero. The format comes from\n"
    "the file's name (SYSDAT1.DAT, USERS.IDX, M0001.HDR, ...); a file it does not\n"
    "know is shown as bytes. The empty slots of USERS.IDX and ALIAS.IDX are\n"
    "counted in one line, not shown, unless --all. Each record is read under a\n"
    "shared lock, so running nodes go on; nothing is written.",
    {
        {"json", 0, nullptr, "one JSON object per record and line"},
        {"records", 0, "N[-M]", "only record N, or records N to M (from 1)"},
        {"format", 0, "NAME", kFormatHelp.c_str()},
        {"all", 0, nullptr, "show every record, the empty slots of an index too"},
        {"skip-empty", 0, nullptr, "leave out every format's empty records, uncounted"},
    },
};

// "N" or "N-M" with 1 <= N <= M.
bool ParseRange(const std::string& text, int64_t* first, int64_t* last) {
  const size_t dash = text.find('-');
  long a = 0, b = 0;
  if (!cli::ParseInteger(text.substr(0, dash), 1, 2147483647L, &a)) return false;
  b = a;
  if (dash != std::string::npos &&
      !cli::ParseInteger(text.substr(dash + 1), a, 2147483647L, &b)) {
    return false;
  }
  *first = a;
  *last = b;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (args.operands.empty()) return cli::UsageError(kTool, "FILE is missing");
  tools::DumpOptions options;
  int64_t first = 1, last = INT64_MAX;
  const tools::RecordFormat* format = nullptr;
  for (const auto& [option, value] : args.options) {
    if (option == "json") {
      options.json = true;
    } else if (option == "all") {
      options.all = true;
    } else if (option == "skip-empty") {
      options.skipEmpty = true;
    } else if (option == "records") {
      if (!ParseRange(value, &first, &last)) {
        return cli::UsageError(kTool,
                               "--records takes N or N-M, numbers from 1 with N "
                               "not above M, not \"" +
                                   value + "\"");
      }
    } else if (option == "format") {
      format = tools::FindFormat(value);
      if (format == nullptr) {
        return cli::UsageError(kTool, "unknown format \"" + value +
                                          "\"; the formats are " + tools::FormatNames());
      }
    }
  }

  if (options.all && options.skipEmpty) {
    return cli::UsageError(kTool, "--all shows the empty records that --skip-empty leaves "
                                  "out: give one of them");
  }
  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
  DetectShare();
  int exitCode = cli::kExitSuccess;
  for (const std::string& file : args.operands) {
    const tools::RecordFormat& use = format ? *format : tools::FormatOfFile(file);
    int64_t records = 0;
    const Status s = tools::DumpFile(
        file, file, use, first, last, options,
        [&](const std::string& text) {
          progress.Clear();
          std::fputs(text.c_str(), stdout);
        },
        progress.Function(), &records);
    progress.Clear();
    if (!s.ok()) {
      std::fflush(stdout);
      // The library's messages name the host path; the user's own is shown.
      std::string reason = s.message();
      if (reason.rfind(file + ": ", 0) == 0) reason = reason.substr(file.size() + 2);
      const size_t colon = reason.rfind(": ");
      if (s.IsNotFound() || s.IsPermissionDenied()) {
        reason = colon == std::string::npos ? reason : reason.substr(colon + 2);
      }
      cli::FailFile(kTool, file, reason);
      exitCode = cli::kExitFailure;
    }
  }
  return exitCode;
}
