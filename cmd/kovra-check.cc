// kovra-check: checks a whole installation for damage, and mends what can be
// mended without guessing.
//
//   kovra-check [OPTION]... PathToNode
//     --json --repair --node=DIR...
//
// The node directory's SYSDAT2.DAT names the system directory, as for every
// program of the installation; the nodes are that one, those named with
// --node and those found beside it (tools/site.h). A backup made by
// kovra-backup is checked against the copy's own system directory. Every
// finding is one line on standard output (one JSON object with --json): the
// file, the record, what is wrong. The exit code is fsck's, bits that add up
// (CheckReport::ExitCode): 0 when nothing is wrong (notes aside), 1 when
// damage was mended (alone: all of it), 4 when damage is left, 8 when not
// everything could be checked, 16 for a wrong command line. Without --repair
// nothing is written; with it only the name indexes are, each checked
// read-only first and held exclusively while it is mended.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/check.h"
#include "tools/json_writer.h"
#include "tools/progress.h"
#include "tools/site.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const char* const kExitStatus =
    "Exit status, bits that add up as fsck's: 0 when nothing is wrong (notes aside),\n"
    "1 when --repair mended damage (alone: it mended all it found), 4 when damage is\n"
    "left, 8 when not everything could be checked (a file held or unreadable, or no\n"
    "installation found), 16 when the command line is wrong (then nothing was read);\n"
    "5 is damage mended and some left, 12 damage left and something unchecked.\n";

const cli::ToolSpec kTool = {
    "kovra-check",
    {"[OPTION]... PathToNode"},
    "Checks the whole installation of the node directory PathToNode for damage:\n"
    "every file present and a whole number of records long, the name indexes\n"
    "complete with every name reachable and none twice, user numbers within\n"
    "USERS.DAT, one WHOSON.DAT record per node, header files sorted, every node's\n"
    "SYSDAT2.DAT leading to the system directory. Prints one line per finding,\n"
    "marking what --repair mends; each file is read under a shared lock of the\n"
    "whole file, so running nodes go on. A backup made by kovra-backup is checked\n"
    "against the copy's own system directory.",
    {
        {"json", 0, nullptr, "one JSON object per finding and line, then a summary"},
        {"repair", 0, nullptr,
         "mend what can be mended without guessing (lost and doubled index names)"},
        {"node", 0, "DIR", "check DIR as a node directory too; repeat for more"},
    },
    true,
    kExitStatus,
};


}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"PathToNode"})) return *exit;
  bool json = false;
  tools::CheckOptions options;
  std::vector<std::string> moreNodes;
  for (const auto& [option, value] : args.options) {
    if (option == "json") json = true;
    if (option == "repair") options.repair = true;
    if (option == "node") moreNodes.push_back(value);
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
  DetectShare();
  tools::Installation site;
  if (const Status s = tools::FindInstallation(args.operands[0], moreNodes, &site);
      !s.ok()) {
    return cli::Fail(kTool, s.message() + "; the installation cannot be checked");
  }
  options.progress = progress.Function();
  // A copied SYSDAT2.DAT names the original: its text is checked for its
  // form only.
  options.resolveSystemDir = !site.IsBackup();
  tools::CheckReport report =
      tools::CheckInstallation(site.SystemDirToCheck(), site.nodeDirs, options);
  for (const tools::Installation::Stray& stray : site.strays) {
    tools::Finding f;
    // A directory beside the nodes that looks like a node and leads nowhere
    // is damage, whichever installation it belongs to.
    f.file = stray.file;
    f.kind = "node-directory";
    f.message = stray.reason +
                ", so this node directory belongs to no installation; mend it (and "
                "check it with --node), or move it away if it is no node";
    report.findings.push_back(std::move(f));
  }
  for (const tools::Installation::Note& note : site.notes) {
    report.findings.push_back(tools::MakeFinding(note.file, 0, "", "node-directory",
                                                 note.reason, tools::Severity::kNote));
  }
  progress.Clear();
  if (site.IsBackup() && !json && !args.quiet) {
    std::printf("kovra-check: %s\n",
                EscapeControls("checking a backup made from " + site.backupSource +
                               ": the copy's own system directory " + site.systemDir +
                               " is checked, not the one its SYSDAT2.DAT names")
                    .c_str());
  }
  int repairable = 0;
  for (const tools::Finding& f : report.findings) {
    if (json) {
      std::printf("%s\n", tools::FindingJson(f).c_str());
      continue;
    }
    // The JSON's repairable, for people: what --repair mends, or in a repair
    // that could not be made, what it would have mended.
    const bool mendable = f.repairable && !f.repaired;
    if (mendable) ++repairable;
    std::printf("%s%s\n", tools::FormatFinding(f).c_str(),
                !mendable         ? ""
                : options.repair ? " (repairable; not mended)"
                                 : " (--repair mends this)");
  }
  const int damage = report.Count(tools::Severity::kDamage);
  const int unchecked = report.Count(tools::Severity::kUnchecked);
  const int notes = report.Count(tools::Severity::kNote);
  const int repaired = report.Count(tools::Severity::kDamage, true);
  const int exitCode = report.ExitCode();
  if (json) {
    tools::JsonWriter summary;
    summary.BeginObject().Key("summary").BeginObject();
    summary.Key("clean").Bool(report.Clean());
    summary.Key("damage").Int(damage);
    summary.Key("unchecked").Int(unchecked);
    summary.Key("notes").Int(notes);
    summary.Key("repaired").Int(repaired);
    summary.Key("files").Int(report.filesChecked);
    summary.Key("nodes").Int(int64_t(site.nodeDirs.size()));
    summary.Key("nodeCount").Int(report.nodeCount);
    summary.Key("systemDir").String(site.systemDir);
    summary.Key("backupSource");
    if (site.IsBackup()) {
      summary.String(site.backupSource);
    } else {
      summary.Null();
    }
    summary.Key("exit").Int(exitCode);
    summary.EndObject().EndObject();
    std::printf("%s\n", summary.str().c_str());
  } else if (!args.quiet) {
    const char* state =
        damage > 0 ? "DAMAGED" : unchecked > 0 ? "NOT WHOLLY CHECKED" : "clean";
    std::string line = "kovra-check: " + site.systemDir + ": " + state + "; " +
                       tools::Counted(report.filesChecked, "file") + " of " +
                       tools::Counted(int64_t(site.nodeDirs.size()), "node") + " checked";
    if (damage + unchecked + notes + repaired > 0) {
      line += " (" + std::to_string(damage) + " damage";
      if (repairable > 0) line += ", " + std::to_string(repairable) + " repairable";
      line += ", " + std::to_string(unchecked) + " unchecked, " + tools::Counted(notes, "note") +
              ", " + std::to_string(repaired) + " repaired)";
    }
    std::printf("%s\n", EscapeControls(line).c_str());
  }
  return exitCode;
}
