// kovra-counters: raises and shows the user and conference counters of an
// installation from the command line.
//
//   kovra-counters [OPTION]... PathToNode raise FIRST SECOND CONFERENCE
//   kovra-counters [OPTION]... PathToNode add NAME CONFERENCE AMOUNT
//   kovra-counters [OPTION]... PathToNode add-all CONFERENCE AMOUNT
//   kovra-counters [OPTION]... PathToNode show NAME
//
// The node directory's SYSDAT2.DAT names the system directory and the
// library is started on it, as the kovra command does. Users are named by
// name or alias. raise adds 1 to FIRST's user counter and to SECOND's counter
// in CONFERENCE; add adds AMOUNT (-32768 to 32767) to NAME's counter in
// CONFERENCE; add-all does that for every user. Each then shows the counters
// it changed, unless --quiet. Options come before PathToNode, so that an
// AMOUNT may be negative. A wrong command line (an unknown command, a wrong
// number of operands, a CONFERENCE or AMOUNT that is not a number in range)
// ends with exit code 2 before any file is opened; a name that is in neither
// index or a conference beyond the installation's ends with 1, with nothing
// changed.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kovra.h"
#include "node_start.h"
#include "tool_cli.h"

namespace {

using namespace kovra;

const cli::ToolSpec kTool = {
    "kovra-counters",
    {"[OPTION]... PathToNode raise FIRST SECOND CONFERENCE",
     "[OPTION]... PathToNode add NAME CONFERENCE AMOUNT",
     "[OPTION]... PathToNode add-all CONFERENCE AMOUNT",
     "[OPTION]... PathToNode show NAME"},
    "Raises and shows the user and conference counters of the installation of the\n"
    "node directory PathToNode, naming users by name or alias. raise adds 1 to\n"
    "FIRST's user counter and to SECOND's counter in CONFERENCE; add adds AMOUNT\n"
    "(-32768 to 32767) to NAME's counter in CONFERENCE; add-all adds it for every\n"
    "user; show prints NAME's counters. The changed counters are shown. Options\n"
    "come before PathToNode.",
    {},
    false,  // an AMOUNT may begin with '-'
};

// The installation of the node directory given, and the library started on
// it, as the kovra command does.
bool StartLibrary(const std::string& pathToNode) {
  std::string node = pathToNode;
  if (node.empty() || node.back() != '\\') node += '\\';
  const std::string shown = cli::ShownPath(pathToNode, "SYSDAT2.DAT");
  char sysdat2[kMaxPath + 1];
  if (!SetNodeDir(node.c_str()) || !BuildPath(sysdat2, NodeDir, "SYSDAT2.DAT")) {
    cli::FailFile(kTool, pathToNode, "path too long for a node directory");
    return false;
  }
  if (!FileExists(sysdat2)) {
    cli::FailFile(kTool, shown, "no such file (is " + pathToNode + " a node directory?)");
    return false;
  }
  std::string why;
  if (!cmd::EnterNode(pathToNode.c_str(), &why)) {
    if (!why.empty()) why.pop_back();  // Fail adds its own newline
    if (!why.empty()) cli::Fail(kTool, why);
    return false;
  }
  OpenSystemFiles();
  return true;
}

bool FindUser(const std::string& name, int32_t* user) {
  *user = FindUserNumber(name.c_str());
  if (*user >= 1) return true;
  cli::Fail(kTool, "no user named \"" + name + "\"");
  return false;
}

// A conference number is checked twice: its form from the command line, its
// range against the installation once that is open.
bool ConferenceInInstallation(long conference) {
  if (conference <= MconfCount) return true;
  cli::Fail(kTool, "conference " + std::to_string(conference) + " is not one of 1 to " +
                       std::to_string(MconfCount));
  return false;
}

void ShowConferenceCounter(int32_t user, int16_t conference) {
  const int32_t r = ConferenceRecordNumber(user, conference);
  if (r == 0 || !usersSpmFile.ReadIfPresent(r)) {
    std::printf("user %d conference %d: no record\n", int(user), int(conference));
    return;
  }
  std::printf("user %d conference %d: %d\n", int(user), int(conference),
              int(GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter)));
}

void ShowUserCounter(int32_t user) {
  if (!usersFile.ReadIfPresent(user)) {
    std::printf("user %d: no record\n", int(user));
    return;
  }
  std::printf(
      "user %d counter: %lu\n", int(user),
      static_cast<unsigned long>(GetU32(usersFile.record, UserRecord::userCounter)));
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  const std::vector<std::string>& op = args.operands;
  if (op.size() < 2) return cli::UsageError(kTool, "PathToNode and a command are needed");
  const std::string& command = op[1];
  const size_t operands = op.size() - 2;
  size_t wanted = 0;
  if (command == "raise" || command == "add") {
    wanted = 3;
  } else if (command == "add-all") {
    wanted = 2;
  } else if (command == "show") {
    wanted = 1;
  } else {
    return cli::UsageError(kTool, "unknown command \"" + command + "\"");
  }
  if (operands != wanted) {
    return cli::UsageError(kTool, command + " takes " + std::to_string(wanted) +
                                      " operands, not " + std::to_string(operands));
  }

  // The numbers' form first, so that a wrong one is a usage error with no
  // file opened.
  long conference = 0, amount = 0;
  if (command != "show") {
    const std::string& text = command == "add-all" ? op[2]
                              : command == "raise" ? op[4]
                                                   : op[3];
    if (!cli::ParseInteger(text, 1, 9999, &conference)) {
      return cli::UsageError(
          kTool, "conference \"" + text + "\" is not a number from 1 to 9999");
    }
  }
  if (command == "add" || command == "add-all") {
    const std::string& text = op.back();
    if (!cli::ParseInteger(text, -32768, 32767, &amount)) {
      return cli::UsageError(
          kTool, "amount \"" + text + "\" is not a number from -32768 to 32767");
    }
  }

  if (!StartLibrary(op[0])) return cli::kExitFailure;
  int32_t first = 0, second = 0;
  const int16_t conf = int16_t(conference);
  if (command == "raise") {
    if (!FindUser(op[2], &first) || !FindUser(op[3], &second) ||
        !ConferenceInInstallation(conference)) {
      return cli::kExitFailure;
    }
    RaiseUserCounters(op[2].c_str(), op[3].c_str(), conf);
    if (!args.quiet) {
      ShowUserCounter(first);
      ShowConferenceCounter(second, conf);
    }
  } else if (command == "add") {
    if (!FindUser(op[2], &first) || !ConferenceInInstallation(conference)) {
      return cli::kExitFailure;
    }
    AddConferenceCounter(op[2].c_str(), conf, int16_t(amount));
    if (!args.quiet) ShowConferenceCounter(first, conf);
  } else if (command == "add-all") {
    if (!ConferenceInInstallation(conference)) return cli::kExitFailure;
    AddConferenceCounterToAll(conf, int16_t(amount));
    const int32_t users = usersFile.Count();
    if (!args.quiet) {
      for (int32_t u = 1; u <= users && u <= kMaxUserNumber; ++u)
        ShowConferenceCounter(u, conf);
    }
  } else {
    if (!FindUser(op[2], &first)) return cli::kExitFailure;
    ShowUserCounter(first);
    for (int32_t c = 1; c <= MconfCount; ++c) ShowConferenceCounter(first, int16_t(c));
  }
  return cli::kExitSuccess;
}
