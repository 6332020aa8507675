// kovra-check: checks a whole installation for damage, and mends what can be
// mended without guessing.
//
//   kovra-check [OPTION]... PathToNode
//     --json --repair --node=DIR...
//
// The node directory's SYSDAT2.DAT names the system directory, as for every
// program of the installation; the nodes are that one, those named with
// --node and those found beside it (tools/site.h). Every finding is one line
// on standard output (one JSON object with --json): the file, the record,
// what is wrong. Exit code 0 when nothing is wrong (notes aside, and after
// --repair when everything found was mended), 1 when damage is left or a
// file could not be checked, 2 for a wrong command line. Without --repair
// nothing is written; with it only the name indexes are, each held
// exclusively while it is mended.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "kovra.h"
#include "tool_cli.h"
#include "tools/check.h"
#include "tools/progress.h"
#include "tools/site.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-check",
    {"[OPTION]... PathToNode"},
    "Checks the whole installation of the node directory PathToNode for damage:\n"
    "every file present and a whole number of records long, the name indexes\n"
    "complete with every name reachable and none twice, user numbers within\n"
    "USERS.DAT, one WHOSON.DAT record per node, header files sorted, every node's\n"
    "SYSDAT2.DAT leading to the system directory. Prints one line per finding;\n"
    "each file is read under a shared lock of the whole file, so running nodes go\n"
    "on. Exit status 0 when clean, 1 when damage is found.",
    {
        {"json", 0, nullptr, "one JSON object per finding and line, then a summary"},
        {"repair", 0, nullptr,
         "mend what can be mended without guessing (lost and doubled index names)"},
        {"node", 0, "DIR", "check DIR as a node directory too; repeat for more"},
    },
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
  tools::CheckReport report =
      tools::CheckInstallation(site.storedSystemDir, site.nodeDirs, options);
  for (const std::string& stray : site.strays) {
    tools::Finding f;
    // A directory beside the nodes that looks like a node and leads nowhere
    // is damage, whichever installation it belongs to.
    f.file = stray.substr(0, stray.find(": "));
    f.kind = "node-directory";
    f.message = stray.substr(std::min(stray.size(), stray.find(": ") + 2)) +
                ", so this node directory belongs to no installation; mend it (and "
                "check it with --node), or move it away if it is no node";
    report.findings.push_back(std::move(f));
  }
  progress.Clear();
  for (const tools::Finding& f : report.findings) {
    std::printf("%s\n", (json ? tools::FindingJson(f) : tools::FormatFinding(f)).c_str());
  }
  const int damage = report.Count(tools::Severity::kDamage);
  const int unchecked = report.Count(tools::Severity::kUnchecked);
  const int notes = report.Count(tools::Severity::kNote);
  const int repaired = report.Count(tools::Severity::kDamage, true);
  if (json) {
    std::printf(
        "{\"summary\":{\"clean\":%s,\"damage\":%d,\"unchecked\":%d,\"notes\":%d,"
        "\"repaired\":%d,\"files\":%d,\"nodes\":%zu,\"nodeCount\":%lld}}\n",
        report.Clean() ? "true" : "false", damage, unchecked, notes, repaired,
        report.filesChecked, site.nodeDirs.size(),
        static_cast<long long>(report.nodeCount));
  } else if (!args.quiet) {
    std::printf("kovra-check: %s: %s; %d files of %zu node(s) checked",
                site.systemDir.c_str(), report.Clean() ? "clean" : "DAMAGED",
                report.filesChecked, site.nodeDirs.size());
    if (damage + unchecked + notes + repaired > 0) {
      std::printf(" (%d damage, %d unchecked, %d notes, %d repaired)", damage, unchecked,
                  notes, repaired);
    }
    std::printf("\n");
  }
  return report.Clean() ? cli::kExitSuccess : cli::kExitFailure;
}
