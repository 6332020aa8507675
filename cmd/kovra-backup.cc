// kovra-backup: copies a running installation, and checks the copy.
//
//   kovra-backup [OPTION]... PathToNode DEST
//     --node=DIR...
//
// Every file of the installation (tools/backup.h says which, and where they
// go) is copied into DEST with its modification time, each under a shared
// lock of the whole file for the length of its copy, so that no record is
// copied half written while the nodes go on. The copy is then checked as
// kovra-check checks an installation, and a manifest written at DEST's root.
// Exit code, as fsck's: 0 when the copy was made and checks clean (notes of
// what was left out do not count), 4 when its check finds damage, 8 when it
// could not be made or not wholly checked (12 with damage), 16 for a wrong
// command line.

#include <cstdio>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/backup.h"
#include "tools/progress.h"
#include "tools/site.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-backup",
    {"[OPTION]... PathToNode DEST"},
    "Copies every file of the installation of the node directory PathToNode into\n"
    "DEST, which must not exist or be empty and must not lie inside the\n"
    "installation, keeping the directories' places and the files' modification\n"
    "times, while the nodes go on: each file is held under a shared lock for the\n"
    "length of its copy. Then checks the copy as kovra-check does, and leaves\n"
    "the manifest kovra-backup.manifest at DEST's root. DEST is a host path,\n"
    "taken as typed.",
    {
        {"node", 0, "DIR", "copy DIR as a node directory too; repeat for more"},
    },
    true,
    "Exit status, bits that add up as fsck's: 0 when the copy was made and checks\n"
    "clean, 4 when the check of the copy finds damage, 8 when the copy could not be\n"
    "made or not wholly checked, 16 when the command line is wrong (then nothing was\n"
    "copied).\n",
};

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"PathToNode", "DEST"})) {
    return *exit;
  }
  std::vector<std::string> moreNodes;
  for (const auto& [option, value] : args.options) {
    if (option == "node") moreNodes.push_back(value);
  }
  const std::string& dest = args.operands[1];
  if (dest.empty()) return cli::UsageError(kTool, "DEST is empty");
  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
  DetectShare();
  tools::Installation site;
  if (const Status s = tools::FindInstallation(args.operands[0], moreNodes, &site);
      !s.ok()) {
    return cli::Fail(kTool, s.message());
  }
  tools::BackupReport report;
  const Status s = tools::BackupInstallation(site, dest, progress.Function(), &report);
  progress.Clear();
  for (const std::string& note : report.notes) {
    std::printf("kovra-backup: note: %s\n", EscapeControls(note).c_str());
  }
  if (!s.ok()) {
    std::string message = s.message();
    if (report.files > 0) {
      message += " (" + tools::Counted(report.files, "file") +
                 (report.files == 1 ? " was" : " were") +
                 " copied before; the incomplete copy was taken away, and " + dest +
                 " is not made)";
    }
    return cli::Fail(kTool, message);
  }
  for (const tools::Finding& f : report.check.findings) {
    std::printf("%s\n", tools::FormatFinding(f).c_str());
  }
  if (!args.quiet || !report.check.Clean()) {
    const size_t nodes = site.nodeDirs.size();
    std::printf(
        "kovra-backup: copied %s (%s) of %s and %s to %s; the copy %s\n",
        tools::Counted(report.files, "file").c_str(),
        tools::Counted(report.bytes, "byte").c_str(), EscapeControls(site.systemDir).c_str(),
        tools::Counted(int64_t(nodes), "node").c_str(),
        EscapeControls(dest).c_str(),
        report.check.Clean() ? "checks clean" : "has DAMAGE (see above)");
  }
  return report.check.ExitCode();
}
