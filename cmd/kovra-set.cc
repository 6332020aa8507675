// kovra-set: changes fields of records of an installation's file by the
// names kovra-dump shows, or loads a whole dump of a file back.
//
//   kovra-set [OPTION]... PathToNode FILE RECORD FIELD=VALUE...
//   kovra-set [OPTION]... --json PathToNode FILE RECORD < DUMP
//   kovra-set [OPTION]... --json PathToNode FILE < DUMP
//     --json --from=FILE --dry-run --force
//
// Every value is checked against its field (tools/set.h) before anything is
// opened for writing; a dump is read whole, and every record of it checked,
// before the file is held, so that a kovra-dump writing into the pipe is
// never kept waiting for the file kovra-set holds. The records are then read,
// changed and written back under one hold, as every node locks them, so no
// node's write falls in between. Prints each field changed, old and new.

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/held_file.h"
#include "tools/json_reader.h"
#include "tools/progress.h"
#include "tools/set.h"
#include "tools/site.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-set",
    {"[OPTION]... PathToNode FILE RECORD FIELD=VALUE...",
     "[OPTION]... --json PathToNode FILE RECORD < DUMP",
     "[OPTION]... --json PathToNode FILE < DUMP"},
    "Sets fields of record RECORD (from 1) of FILE, an installation file of the node\n"
    "directory PathToNode (SYSDAT1.DAT, NODE.DAT, USERS.DAT, MWORK\\USERS.IDX,\n"
    "M0001.HDR, ...), by the names kovra-dump shows: numbers in decimal, texts in\n"
    "UTF-8 within code page 437, flags as the list to set (\"0,3\") or changes\n"
    "(\"+3,-5\"), bytes in hexadecimal. With --json and no FIELD=VALUE, or with\n"
    "--from, the fields come from a record as kovra-dump --json prints it; without\n"
    "RECORD, from every record of such a dump, all checked before any is written\n"
    "and written under one hold of the file. Only the bytes of the fields given\n"
    "change. Values outside the installation's ranges and changes kovra-check\n"
    "calls damage are refused unless --force. Prints each field changed.",
    {
        {"json", 0, nullptr, "JSON lines; with no FIELD=VALUE, the records from stdin"},
        {"from", 0, "FILE", "the records of a kovra-dump --json in FILE (- for stdin)"},
        {"dry-run", 'n', nullptr, "change nothing; show what would change"},
        {"force", 0, nullptr, "write what the installation's rules refuse, naming it"},
    },
};

// A dump of one file takes at most this much more than the file itself,
// however it is laid out, and this much besides (the lines that count
// records, white space).
constexpr int64_t kInputPerFileByte = 16;
constexpr int64_t kInputBeyond = int64_t(16) << 20;
// One record given by --json RECORD or --from with RECORD.
constexpr size_t kRecordInputLimit = size_t(4) << 20;

// Reads up to n bytes into buffer; *got 0 at the end.
using ChunkReader = std::function<Status(char* buffer, size_t n, size_t* got)>;

Status StandardInputChunks(char* buffer, size_t n, size_t* got) {
  *got = std::fread(buffer, 1, n, stdin);
  if (*got == 0 && std::ferror(stdin)) return Status::IoError("cannot be read");
  return Status::Ok();
}

// The whole input, at most limit bytes.
Status ReadAll(const ChunkReader& read, size_t limit, std::string* text) {
  std::string all;
  char buffer[65536];
  for (;;) {
    size_t n = 0;
    if (Status s = read(buffer, sizeof buffer, &n); !s.ok()) return s;
    if (n == 0) break;
    all.append(buffer, n);
    if (all.size() > limit) {
      return Status::Invalid("longer than the " + std::to_string(limit) + " bytes read");
    }
  }
  *text = std::move(all);
  return Status::Ok();
}

// The input fed to reader line by line, at most limit bytes in all; a line
// longer than the reader's limit is refused as soon as it is seen.
Status ReadDumpLines(const ChunkReader& read, int64_t limit, size_t maxLine,
                     tools::DumpLineReader* reader) {
  std::string pending;
  int64_t total = 0, line = 0;
  char buffer[65536];
  for (;;) {
    size_t n = 0;
    if (Status s = read(buffer, sizeof buffer, &n); !s.ok()) return s;
    total += int64_t(n);
    if (total > limit) {
      return Status::Invalid("longer than the " + std::to_string(limit) +
                             " bytes a dump of this file can take");
    }
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') continue;
      pending.append(buffer + at, i - at);
      at = i + 1;
      if (Status s = reader->Line(pending, ++line); !s.ok()) return s;
      pending.clear();
    }
    pending.append(buffer + at, n - at);
    if (pending.size() > maxLine) {
      return Status::Invalid("line " + std::to_string(line + 1) + ": longer than the " +
                             std::to_string(maxLine) + " bytes a line may have");
    }
    if (n == 0) break;
  }
  if (!pending.empty()) return reader->Line(pending, ++line);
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
  bool json = false, dryRun = false, force = false;
  std::string from;
  bool haveFrom = false;
  for (const auto& [option, value] : args.options) {
    if (option == "json") json = true;
    if (option == "dry-run") dryRun = true;
    if (option == "force") force = true;
    if (option == "from") {
      from = value;
      haveFrom = true;
    }
  }
  const bool fromJson = haveFrom || json;
  const std::vector<std::string> names = {"PathToNode", "FILE", "RECORD"};
  if (args.operands.size() < (fromJson ? 2 : 3)) {
    return cli::UsageError(kTool, names[args.operands.size()] + " is missing");
  }
  const bool bulk = args.operands.size() == 2;
  const std::vector<std::string> assignments(
      args.operands.begin() + std::min<size_t>(3, args.operands.size()),
      args.operands.end());
  if (haveFrom && !assignments.empty()) {
    return cli::UsageError(kTool, "either FIELD=VALUE or --from, not both");
  }
  const bool recordFromJson = fromJson && assignments.empty();
  if (assignments.empty() && !fromJson) {
    return cli::UsageError(kTool, "FIELD=VALUE is missing");
  }
  long record = 0;
  if (!bulk && !cli::ParseInteger(args.operands[2], 1, 2147483647L, &record)) {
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
  const Status placed =
      bulk ? tools::PlaceInstallationFile(placeholder, fileName, &path, &format)
           : tools::PlaceRecordFile(placeholder, fileName, &path, &format);
  if (!placed.ok()) return cli::UsageError(kTool, EscapeControls(placed.message()));
  std::vector<tools::FieldEdit> edits;
  std::set<std::string> seen;
  const tools::ValueRules rules =
      force ? tools::ValueRules::kWidthOnly : tools::ValueRules::kInstallation;
  for (const std::string& a : assignments) {
    tools::FieldEdit edit;
    if (Status s = tools::ParseAssignment(*format->layout, a, &edit, rules); !s.ok()) {
      // Refused only by the installation's range, the value fits its field.
      const bool byRule = !force && tools::ParseAssignment(*format->layout, a, &edit,
                                                           tools::ValueRules::kWidthOnly)
                                        .ok();
      return cli::UsageError(kTool,
                             EscapeControls(s.message()) +
                                 (byRule ? "; --force stores it all the same" : ""));
    }
    if (!seen.insert(edit.field->name).second) {
      return cli::UsageError(kTool, std::string(edit.field->name) + " is given twice");
    }
    edits.push_back(std::move(edit));
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  const bool standardInput = !haveFrom || from == "-";
  const std::string source = standardInput ? "standard input" : from;
  std::unique_ptr<PlatformFile> inputFile;
  int64_t inputAt = 0;
  ChunkReader read = StandardInputChunks;
  if (recordFromJson && !standardInput) {
    OpenFlags flags;
    flags.read = true;
    if (Status s = CurrentPlatform().Open(from, flags, ShareMode::kDenyNone, &inputFile);
        !s.ok()) {
      return cli::Fail(kTool, EscapeControls(s.message()));
    }
    read = [&](char* buffer, size_t n, size_t* got) {
      const Status s = inputFile->ReadAt(inputAt, buffer, n, got);
      inputAt += int64_t(*got);
      return s;
    };
  }
  std::vector<tools::RecordPatch> patches;
  if (recordFromJson && !bulk) {
    std::string text;
    if (Status s = ReadAll(read, kRecordInputLimit, &text); !s.ok()) {
      return cli::FailFile(kTool, EscapeControls(source), EscapeControls(s.message()));
    }
    tools::JsonValue object;
    if (Status s = tools::ParseJson(text, &object); !s.ok()) {
      std::string message = s.message();
      if (message.find("more after the end of the value") != std::string::npos) {
        message += " (one record with RECORD; without RECORD, every record of a dump)";
      }
      return cli::FailFile(kTool, EscapeControls(source), EscapeControls(message));
    }
    if (Status s = tools::EditsFromJson(*format, object, &edits); !s.ok()) {
      return cli::FailFile(kTool, EscapeControls(source), EscapeControls(s.message()));
    }
  }

  DetectShare();
  tools::Installation site;
  bool siteFound = true;
  if (Status s = tools::FindInstallation(args.operands[0], {}, &site); !s.ok()) {
    // SYSDAT2.DAT is how every program finds the installation, so mending
    // it cannot wait for the installation to be found: it is set in the
    // node directory given, its system directory checked only for leading
    // to a directory.
    std::string host;
    if (std::string_view(format->name) != "sysdat2" ||
        !CurrentPlatform().HostPath(args.operands[0], false, &host).ok()) {
      return cli::Fail(kTool, EscapeControls(s.message()));
    }
    std::fprintf(stderr, "%s: %s; SYSDAT2.DAT is set in %s all the same\n", kTool.name,
                 EscapeControls(s.message()).c_str(), EscapeControls(host).c_str());
    site = tools::Installation();
    site.nodeDirs.push_back(host);
    siteFound = false;
  }
  const Status placedAgain =
      bulk ? tools::PlaceInstallationFile(site, fileName, &path, &format)
           : tools::PlaceRecordFile(site, fileName, &path, &format);
  if (!placedAgain.ok()) return cli::Fail(kTool, EscapeControls(placedAgain.message()));
  const std::string shown = Shown(path);
  int64_t inputCountLines = 0;
  if (bulk) {
    // The file's length bounds what the dump can give: its records, and
    // what it may take of input.
    int64_t length = 0;
    {
      tools::HeldFile file;
      if (Status s = file.Open(path, LockMode::kShared, format->recordSize); !s.ok()) {
        return cli::Fail(kTool, EscapeControls(s.message()));
      }
      length = file.length();
    }
    tools::DumpInputLimits limits;
    limits.maxRecord = (length + format->recordSize - 1) / format->recordSize;
    tools::DumpLineReader reader(*format, limits);
    if (Status s = ReadDumpLines(read, length * kInputPerFileByte + kInputBeyond,
                                 limits.maxLine, &reader);
        !s.ok()) {
      std::string message = s.message();
      if (message.find("\"record\" is ") != std::string::npos) {
        message += " (" + shown + " holds " +
                   tools::Counted(length / format->recordSize, format->unit) +
                   "; kovra-set keeps every file's length)";
      }
      return cli::FailFile(kTool, EscapeControls(source),
                           EscapeControls(message) + "; nothing was written");
    }
    tools::DumpInput input = reader.Finish();
    inputCountLines = input.countLines;
    patches = std::move(input.records);
  } else {
    patches.push_back(tools::PatchFromEdits(*format->layout, edits, record));
  }

  tools::SetContext context;
  if (siteFound) {
    context = tools::GatherSetContext(site);
  } else {
    context.checkSystemDir = [](const std::string& stored) {
      std::string host;
      FileId id;
      return tools::ResolveSystemDir(stored, &host, &id);
    };
  }
  tools::SetOptions options;
  options.dryRun = dryRun;
  options.force = force;
  options.wholeFile = bulk;
  tools::SetReport report;
  if (Status s =
          tools::SetRecords(path, shown, *format, patches, context, options, &report);
      !s.ok()) {
    return cli::Fail(kTool, EscapeControls(s.message()));
  }
  for (const tools::RuleBreak& b : report.letThrough) {
    std::fprintf(stderr, "%s: --force %s: %s, %s %lld: %s\n", kTool.name,
                 dryRun ? "would let through" : "let through", shown.c_str(),
                 format->unit, static_cast<long long>(b.record),
                 EscapeControls(b.message).c_str());
  }
  if (args.quiet) return cli::kExitSuccess;
  for (const tools::SetReport::Record& r : report.changed) {
    for (const tools::FieldChange& c : r.changes) {
      if (json) {
        std::printf("%s\n", tools::FormatChangeJson(c, shown, r.record, !dryRun).c_str());
      } else if (bulk) {
        std::printf("%s %lld: %s\n", format->unit, static_cast<long long>(r.record),
                    tools::FormatChange(c).c_str());
      } else {
        std::printf("%s\n", tools::FormatChange(c).c_str());
      }
    }
  }
  if (json) return cli::kExitSuccess;
  if (bulk) {
    std::string line =
        "kovra-set: " + (dryRun ? std::string("dry run: ") : "") + shown + ": " +
        tools::Counted(int64_t(patches.size()), format->unit) + " given of " +
        std::to_string(report.records) + ", " +
        (report.changed.empty()
             ? std::string("none differs; nothing to write")
             : std::to_string(report.changed.size()) +
                   (dryRun ? " would change; nothing written" : " changed and written"));
    if (inputCountLines > 0)
      line += "; the records the dump counts but leaves out are left";
    std::printf("%s\n", line.c_str());
    return cli::kExitSuccess;
  }
  if (report.changed.empty()) {
    std::printf("%s, %s %ld: nothing to change\n", shown.c_str(), format->unit, record);
  } else if (dryRun) {
    std::printf("kovra-set: dry run: %s %ld of %s not written\n", format->unit, record,
                shown.c_str());
  }
  return cli::kExitSuccess;
}
