// kovra-mkinstall: makes a complete, consistent installation in a directory.
//
//   kovra-mkinstall [OPTION]... DIR
//     --nodes=N --conferences=M --system-dir-text=TEXT
//     --user=NAME [--alias=ALIAS]...
//
// DIR/system is the system directory: SYSDAT1.DAT with the default system
// record, and MWORK with every data file present (the two name indexes as
// complete empty tables, MCONF.DAT with M conference records, WHOSON.DAT with
// one record per node, an empty header file per conference, the other files
// empty). DIR/node1 to DIR/nodeN are the node directories, each with
// SYSDAT2.DAT naming the system directory, NODE.DAT made by the library's
// node registration (so the nodes are numbered 1 to N) and NWORK. The system
// directory is stored in SYSDAT2.DAT as DIR/system and a backslash, with a
// relative DIR made absolute so that the installation works from any working
// directory, or as TEXT when given (for instance a drive-letter path such as
// C:\BBS\SYSTEM\). An existing installation in DIR is refused, never
// overwritten.
//
// Each --user adds a user, numbered 1, 2, ... in the order given: a USERS.DAT
// record (all zero), the name in USERS.IDX, the alias that follows it (if
// any) in ALIAS.IDX, and the user's row of M zero records in USERS.SPM. Names
// and aliases have 1 to 60 characters, and none may equal another (a to z
// taken as A to Z), since a user is found by either. Names are typed in
// UTF-8 and stored in code page 437, the installation's; a character without
// a code there is refused. Everything wrong with the command line, users
// included, is refused before a file is made, and so is a path the library
// could not use (longer than 80 characters) or a directory of the
// installation that is there already; a failure part way removes what was
// made. The logic is in tools/mkinstall.h.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/kovra.h"
#include "kovra/text/cp437.h"
#include "tool_cli.h"
#include "tools/counters.h"
#include "tools/mkinstall.h"
#include "tools/progress.h"
#include "tools/text.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-mkinstall",
    {"[OPTION]... DIR"},
    "Makes a complete installation in DIR: the system directory DIR/system with\n"
    "SYSDAT1.DAT and MWORK, and the node directories DIR/node1 to DIR/nodeN, each\n"
    "with SYSDAT2.DAT, NODE.DAT and NWORK. A relative DIR is stored as an absolute\n"
    "path. A directory that holds an installation already is refused.",
    {
        {"nodes", 0, "N", "make N nodes, 1 to 9999 (default 2)"},
        {"conferences", 0, "M", "make M conferences, 0 to 9999 (default 4)"},
        {"system-dir-text", 0, "TEXT",
         "store TEXT as the system directory in SYSDAT2.DAT"},
        {"user", 0, "NAME", "add a user named NAME; repeat for more users"},
        {"alias", 0, "ALIAS", "give the user named just before the alias ALIAS"},
    },
};

// A name or alias typed (UTF-8) in code page 437, as the indexes hold it.
bool Encode(const std::string& typed, std::string* stored, int* exit) {
  if (const Status s = Utf8ToCp437(typed, stored); !s.ok()) {
    *exit =
        cli::UsageError(kTool, "user name or alias \"" + typed + "\": " + s.message());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"DIR"})) return *exit;
  tools::InstallationSpec spec;
  spec.dir = args.operands[0];
  if (spec.dir.empty()) return cli::UsageError(kTool, "DIR is empty");
  for (const auto& [option, value] : args.options) {
    long number = 0;
    int exit = 0;
    if (option == "nodes") {
      if (!cli::ParseInteger(value, 1, 9999, &number)) {
        return cli::UsageError(kTool, "--nodes takes 1 to 9999, not \"" + value + "\"");
      }
      spec.nodes = int32_t(number);
    } else if (option == "conferences") {
      if (!cli::ParseInteger(value, 0, 9999, &number)) {
        return cli::UsageError(kTool,
                               "--conferences takes 0 to 9999, not \"" + value + "\"");
      }
      spec.conferences = int32_t(number);
    } else if (option == "system-dir-text") {
      spec.systemDirText = value;
      if (const Status s = tools::CheckSystemDirText(value); !s.ok()) {
        return cli::UsageError(kTool, "--system-dir-text: " + s.message());
      }
    } else if (option == "user") {
      spec.users.push_back({});
      if (!Encode(value, &spec.users.back().name, &exit)) return exit;
    } else if (option == "alias") {
      if (spec.users.empty() || !spec.users.back().alias.empty()) {
        return cli::UsageError(kTool, "--alias follows a --user, once");
      }
      if (value.empty()) return cli::UsageError(kTool, "an alias has 1 to 60 characters");
      if (!Encode(value, &spec.users.back().alias, &exit)) return exit;
    }
  }
  if (const Status s = tools::CheckNewUsers(spec.users); !s.ok()) {
    return cli::UsageError(kTool, s.message());
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  std::string stored;
  if (const Status s = tools::CreateInstallation(spec, &stored); !s.ok()) {
    return cli::Fail(kTool, s.message());
  }
  if (!args.quiet) {
    // One node is named alone, never as a range from it to itself.
    std::string nodes = "node " + cli::ShownPath(spec.dir, "node1");
    if (spec.nodes > 1) {
      nodes = "nodes " + cli::ShownPath(spec.dir, "node1") + " to " +
              cli::ShownPath(spec.dir, "node" + std::to_string(spec.nodes));
    }
    std::printf(
        "Installation made in %s: %s, %s; SYSDAT2.DAT names the system directory %s\n",
        EscapeControls(spec.dir).c_str(), EscapeControls(nodes).c_str(),
        tools::Counted(int64_t(spec.users.size()), "user").c_str(),
        EscapeControls(stored).c_str());
  }
  return cli::kExitSuccess;
}
