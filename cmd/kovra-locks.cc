// kovra-locks: lists the byte-range locks held on an installation's files.
//
//   kovra-locks [OPTION]... PathToNode
//     --json --node=DIR...
//
// For each lock: the file, the records it covers (by the record size of the
// file's format), shared or exclusive, the holder's process and program, and
// whether it is an open-file or a classic lock. The nodes are found as
// kovra-check finds them. Nothing is locked or written.

#include <cstdio>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "tool_cli.h"
#include "tools/locks.h"
#include "tools/progress.h"
#include "tools/site.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-locks",
    {"[OPTION]... PathToNode"},
    "Lists the byte-range locks that any process holds on the files of the\n"
    "installation of the node directory PathToNode: file, records, shared or\n"
    "exclusive, the holder's process id and program name. Nothing is locked.",
    {
        {"json", 0, nullptr, "one JSON object per lock and line"},
        {"node", 0, "DIR", "look at DIR as a node directory too; repeat for more"},
    },
};

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"PathToNode"})) return *exit;
  bool json = false;
  std::vector<std::string> moreNodes;
  for (const auto& [option, value] : args.options) {
    if (option == "json") json = true;
    if (option == "node") moreNodes.push_back(value);
  }
  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  DetectShare();
  tools::Installation site;
  if (const Status s = tools::FindInstallation(args.operands[0], moreNodes, &site);
      !s.ok()) {
    return cli::Fail(kTool, s.message());
  }
  std::vector<tools::HeldLock> locks;
  std::vector<tools::Installation::Note> unlisted;
  if (const Status s = tools::ListInstallationLocks(site, &locks, &unlisted); !s.ok()) {
    return cli::Fail(kTool, "the system's locks cannot be read: " + s.message());
  }
  for (const tools::HeldLock& lock : locks) {
    std::printf("%s\n", (json ? tools::LockJson(lock) : tools::FormatLock(lock)).c_str());
  }
  std::fflush(stdout);
  if (!args.quiet) {
    for (const tools::Installation::Note& note : site.notes) {
      std::fprintf(stderr, "%s: note: %s\n", kTool.name,
                   EscapeControls(note.file + ": " + note.reason).c_str());
    }
  }
  // A directory whose files were not looked at: "no locks" would be untrue.
  for (const tools::Installation::Note& dir : unlisted) {
    cli::Fail(kTool, dir.file + ": " + dir.reason + "; the locks on its files are not shown");
  }
  if (!unlisted.empty()) return cli::kExitFailure;
  if (locks.empty() && !json && !args.quiet) {
    const size_t nodes = site.nodeDirs.size();
    std::printf("kovra-locks: no locks are held on the files of %s and its %s\n",
                EscapeControls(site.systemDir).c_str(),
                tools::Counted(int64_t(nodes), "node").c_str());
  }
  return cli::kExitSuccess;
}
