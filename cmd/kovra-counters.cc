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
//
// Damage that would make an answer untrustworthy ends the run with exit code
// 1 before anything is changed, pointing to kovra-check: a data file missing
// (the library would create it empty), SYSDAT1.DAT without its record, an
// index shorter than its 65521 slots (a lookup in it may miss a name that is
// there), USERS.SPM shorter than one row per user (the counters of the users
// without a row cannot be changed), and an index that gives a user number
// beyond USERS.DAT.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra.h"
#include "node_start.h"
#include "tool_cli.h"
#include "tools/progress.h"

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

// The host path of a file of the system directory, for messages.
std::string SystemFile(const char* name) {
  char path[kMaxPath + 1];
  std::string host;
  if (!BuildPath(path, SystemDir, name)) return name;
  if (CurrentPlatform().HostPath(path, true, &host).ok()) return host;
  return path;
}

// Reports damage of the installation's file name; returns false.
bool Damaged(const char* name, const std::string& what) {
  cli::FailFile(kTool, SystemFile(name),
                what +
                    ": the installation is damaged (run kovra-check for the whole "
                    "picture)");
  return false;
}

// The files the library opens at start-up must be there already: it would
// create a missing one empty, and a missing USERS.DAT or index would then
// read as "no users". SYSDAT1.DAT must hold its record.
bool SystemFilesPresent() {
  static constexpr const char* kFiles[] = {
      "SYSDAT1.DAT",      "MWORK\\MCONF.DAT", "MWORK\\FAREA.DAT", "MWORK\\USERS.DAT",
      "MWORK\\USERS.SPM", "MWORK\\USERS.SPF", "MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
  for (const char* name : kFiles) {
    char path[kMaxPath + 1];
    if (!BuildPath(path, SystemDir, name)) return false;
    const Status found = LocatePath(path);
    if (found.IsAmbiguous()) return Damaged(name, "several files match the name");
    if (!found.ok()) return Damaged(name, "missing");
  }
  char path[kMaxPath + 1];
  if (!BuildPath(path, SystemDir, "SYSDAT1.DAT")) return false;
  Status why;
  Stream* system = ShareOpen(path, "rb", ShareMode::kDenyNone, &why);
  const int64_t length = system ? FileLength64(system) : -1;
  if (system) CloseStream(system);
  if (length < int64_t(Sysdat1Record::kSize)) {
    return Damaged("SYSDAT1.DAT", system ? "shorter than its 4096-byte record"
                                         : "cannot be read: " + why.message());
  }
  return true;
}

// After start-up: the indexes complete, and USERS.SPM a row for every user.
bool UserFilesWhole() {
  const std::pair<UserIndexFile*, const char*> indexes[] = {
      {&usersIdxFile, "MWORK\\USERS.IDX"}, {&aliasIdxFile, "MWORK\\ALIAS.IDX"}};
  for (const auto& [index, name] : indexes) {
    if (index->Count() < IndexSlot::kSlots) {
      return Damaged(name, "holds " + std::to_string(index->Count()) + " of its " +
                               std::to_string(IndexSlot::kSlots) +
                               " slots, so a lookup in it cannot be trusted");
    }
  }
  const int64_t needed = int64_t(usersFile.Count()) * int64_t(MconfCount);
  if (MconfCount > 0 && int64_t(usersSpmFile.Count()) < needed) {
    return Damaged("MWORK\\USERS.SPM", "holds " + std::to_string(usersSpmFile.Count()) +
                                           " records; " +
                                           std::to_string(usersFile.Count()) +
                                           " users of " + std::to_string(MconfCount) +
                                           " conferences need " + std::to_string(needed));
  }
  return true;
}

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
  if (!SystemFilesPresent()) return false;
  OpenSystemFiles();
  return UserFilesWhole();
}

bool FindUser(const std::string& name, int32_t* user) {
  *user = FindUserNumber(name.c_str());
  if (*user >= 1 && *user > usersFile.Count()) {
    return Damaged("MWORK\\USERS.DAT", "the index gives \"" + name +
                                           "\" the user number " + std::to_string(*user) +
                                           ", and USERS.DAT holds " +
                                           std::to_string(usersFile.Count()) + " users");
  }
  if (*user >= 1) return true;
  cli::Fail(kTool, "no user named \"" + name + "\"");
  return false;
}

void ShowProgress(int32_t done, int32_t total, void* progress) {
  static_cast<tools::TerminalProgress*>(progress)->Update("add-all", done, total);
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

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;
  tools::TerminalProgress progress(kTool.name, !args.quiet);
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
    const int32_t users = std::min(usersFile.Count(), kMaxUserNumber);
    const int32_t done = AddConferenceCounterToAll(
        InstalledUserFiles(), conf, int16_t(amount), ShowProgress, &progress);
    progress.Clear();
    if (done < users) {
      return Damaged("MWORK\\USERS.SPM", "the row of user " + std::to_string(done + 1) +
                                             " is missing; users 1 to " +
                                             std::to_string(done) + " were changed");
    }
    if (!args.quiet) {
      for (int32_t u = 1; u <= users; ++u) ShowConferenceCounter(u, conf);
    }
  } else {
    if (!FindUser(op[2], &first)) return cli::kExitFailure;
    ShowUserCounter(first);
    for (int32_t c = 1; c <= MconfCount; ++c) ShowConferenceCounter(first, int16_t(c));
  }
  return cli::kExitSuccess;
}
