// kovra-set: changes fields of one record of an installation's file by the
// names kovra-dump shows.
//
//   kovra-set [OPTION]... PathToNode FILE RECORD FIELD=VALUE...
//   kovra-set [OPTION]... --json PathToNode FILE RECORD < DUMP
//     --json --from=FILE --dry-run
//
// The record is read, changed and written back under one exclusive lock of
// the record, as every node locks it, so no node's write falls in between.
// Every value is checked against its field (tools/set.h) before anything is
// opened for writing; the reserved bytes and flags are zeroed, as every write
// of the library zeroes them. Prints each field changed, old and new.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/printable.h"
#include "kovra.h"
#include "tool_cli.h"
#include "tools/json_reader.h"
#include "tools/progress.h"
#include "tools/set.h"
#include "tools/site.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-set",
    {"[OPTION]... PathToNode FILE RECORD FIELD=VALUE...",
     "[OPTION]... --json PathToNode FILE RECORD < DUMP"},
    "Sets fields of record RECORD (from 1) of FILE, an installation file of the node\n"
    "directory PathToNode (SYSDAT1.DAT, NODE.DAT, USERS.DAT, MWORK\\USERS.IDX,\n"
    "M0001.HDR, ...), by the names kovra-dump shows: numbers in decimal, texts in\n"
    "UTF-8 within code page 437, flags as the list to set (\"0,3\") or changes\n"
    "(\"+3,-5\"), bytes in hexadecimal. With --json and no FIELD=VALUE, or with\n"
    "--from, the fields come from a record as kovra-dump --json prints it. The\n"
    "record is held locked from its read to its write; reserved bytes and flags\n"
    "are zeroed. Prints each field changed, old and new.",
    {
        {"json", 0, nullptr, "JSON lines; with no FIELD=VALUE, the record from stdin"},
        {"from", 0, "FILE", "the fields of a kovra-dump --json record in FILE"},
        {"dry-run", 'n', nullptr, "change nothing; show what would change"},
    },
};

constexpr size_t kInputLimit = size_t(4) << 20;

Status ReadStandardInput(std::string* text) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    all.append(buffer, n);
    if (all.size() > kInputLimit) {
      return Status::Invalid("standard input: longer than the " +
                             std::to_string(kInputLimit) + " bytes read");
    }
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) return Status::IoError("standard input: cannot be read");
  *text = std::move(all);
  return Status::Ok();
}

// The path as shown to people: slashes where the host path has them (the
// path rule takes both as separators).
std::string Shown(std::string path) {
  if (path.find('/') != std::string::npos) {
    for (char& c : path) c = c == '\\' ? '/' : c;
  }
  return EscapeControls(path);
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  bool json = false, dryRun = false;
  std::string from;
  bool haveFrom = false;
  for (const auto& [option, value] : args.options) {
    if (option == "json") json = true;
    if (option == "dry-run") dryRun = true;
    if (option == "from") {
      from = value;
      haveFrom = true;
    }
  }
  const std::vector<std::string> names = {"PathToNode", "FILE", "RECORD"};
  if (args.operands.size() < names.size()) {
    return cli::UsageError(kTool, names[args.operands.size()] + " is missing");
  }
  const std::vector<std::string> assignments(args.operands.begin() + 3,
                                             args.operands.end());
  const bool fromJson = haveFrom || (json && assignments.empty());
  if (assignments.empty() && !fromJson) {
    return cli::UsageError(kTool, "FIELD=VALUE is missing");
  }
  if (haveFrom && !assignments.empty()) {
    return cli::UsageError(kTool, "either FIELD=VALUE or --from, not both");
  }
  long record = 0;
  if (!cli::ParseInteger(args.operands[2], 1, 2147483647L, &record)) {
    return cli::UsageError(kTool, "RECORD is a number from 1, not \"" +
                                      EscapeControls(args.operands[2]) + "\"");
  }
  // The name and the values are checked before the installation is looked
  // for: a wrong one is a wrong command line, whatever the files hold.
  const std::string& fileName = args.operands[1];
  tools::Installation placeholder;
  placeholder.nodeDirs.push_back("");
  std::string path;
  const tools::RecordFormat* format = nullptr;
  if (Status s = tools::PlaceRecordFile(placeholder, fileName, &path, &format); !s.ok()) {
    return cli::UsageError(kTool, EscapeControls(s.message()));
  }
  std::vector<tools::FieldEdit> edits;
  std::set<std::string> seen;
  for (const std::string& a : assignments) {
    tools::FieldEdit edit;
    if (Status s = tools::ParseAssignment(*format->layout, a, &edit); !s.ok()) {
      return cli::UsageError(kTool, EscapeControls(s.message()));
    }
    if (!seen.insert(edit.field->name).second) {
      return cli::UsageError(kTool, std::string(edit.field->name) + " is given twice");
    }
    edits.push_back(std::move(edit));
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  if (fromJson) {
    const bool standardInput = !haveFrom || from == "-";
    const std::string source = standardInput ? "standard input" : from;
    std::string text;
    const Status read = standardInput ? ReadStandardInput(&text)
                                      : tools::ReadInputFile(from, kInputLimit, &text);
    if (!read.ok()) return cli::Fail(kTool, EscapeControls(read.message()));
    tools::JsonValue object;
    if (Status s = tools::ParseJson(text, &object); !s.ok()) {
      return cli::FailFile(kTool, EscapeControls(source), EscapeControls(s.message()));
    }
    if (Status s = tools::EditsFromJson(*format, object, &edits); !s.ok()) {
      return cli::FailFile(kTool, EscapeControls(source), EscapeControls(s.message()));
    }
  }

  DetectShare();
  tools::Installation site;
  if (Status s = tools::FindInstallation(args.operands[0], {}, &site); !s.ok()) {
    return cli::Fail(kTool, EscapeControls(s.message()));
  }
  if (Status s = tools::PlaceRecordFile(site, fileName, &path, &format); !s.ok()) {
    return cli::Fail(kTool, EscapeControls(s.message()));
  }
  const std::string shown = Shown(path);
  std::vector<tools::FieldChange> changes;
  if (Status s = tools::SetRecord(path, shown, *format, record, edits, dryRun, &changes);
      !s.ok()) {
    return cli::Fail(kTool, EscapeControls(s.message()));
  }
  if (args.quiet) return cli::kExitSuccess;
  for (const tools::FieldChange& c : changes) {
    const std::string line =
        json ? tools::FormatChangeJson(c, shown, record, !dryRun) : tools::FormatChange(c);
    std::printf("%s\n", line.c_str());
  }
  if (!json && changes.empty()) {
    std::printf("%s, %s %ld: nothing to change\n", shown.c_str(), format->unit, record);
  }
  if (!json && dryRun && !changes.empty()) {
    std::printf("kovra-set: dry run: %s %ld of %s not written\n", format->unit, record,
                shown.c_str());
  }
  return cli::kExitSuccess;
}
