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
// taken as A to Z), since a user is found by either. Everything wrong with
// the command line, users included, is refused before a file is made.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra.h"
#include "tool_cli.h"
#include "tools/progress.h"

namespace {

using namespace kovra;

struct User {
  std::string name;
  std::string alias;
};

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

// The directory the user typed, as an absolute path: relative to the working
// directory unless it begins at a root or with a drive letter, which the
// library maps itself.
std::string Absolute(const std::string& typed) {
  const bool drive =
      typed.size() >= 2 && typed[1] == ':' &&
      ((typed[0] >= 'A' && typed[0] <= 'Z') || (typed[0] >= 'a' && typed[0] <= 'z'));
  if (typed[0] == '/' || typed[0] == '\\' || drive) return typed;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return "";
  std::string path = (cwd / typed).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The reason in a platform status, without the host path it may begin with.
std::string Reason(const Status& s) {
  const std::string& m = s.message();
  const size_t colon = m.rfind(": ");
  return colon == std::string::npos ? m : m.substr(colon + 2);
}

// Makes a directory; shown is its path as the user would know it.
bool MakeDirectory(const std::string& path, const std::string& shown) {
  const Status s = CurrentPlatform().MakeDirectory(path);
  if (!s.ok()) cli::FailFile(kTool, shown, Reason(s));
  return s.ok();
}

// Gives the open record file `records` zero records, written in large pieces.
// Reports a file that could not be filled, so that no half-made installation
// is taken for a complete one.
bool ZeroFill(DataFile& file, int64_t records, const std::string& shown) {
  const std::vector<char> zeros(1 << 16, 0);
  int64_t left = records * file.RecordSize();
  file.stream->Seek(0, kSeekSet);
  while (left > 0) {
    const size_t piece = size_t(std::min<int64_t>(left, int64_t(zeros.size())));
    if (file.stream->Write(zeros.data(), 1, piece) != piece) {
      cli::FailFile(kTool, shown, Reason(file.stream->LastStatus()));
      return false;
    }
    left -= int64_t(piece);
  }
  return true;
}

// Why the users cannot be added as given, or "" when they can.
std::string CheckUsers(const std::vector<User>& users) {
  if (users.size() > size_t(kMaxUserNumber)) {
    return "at most " + std::to_string(kMaxUserNumber) + " users";
  }
  std::vector<std::string> seen;
  for (const User& user : users) {
    for (const std::string* text : {&user.name, &user.alias}) {
      if (text == &user.alias && text->empty()) continue;
      if (text->empty() || text->size() > IndexSlot::kMaxName) {
        return "a user name or alias has 1 to 60 characters: \"" + *text + "\"";
      }
      for (const std::string& other : seen) {
        if (SameName(other, *text)) return "name or alias given twice: \"" + *text + "\"";
      }
      seen.push_back(*text);
    }
  }
  return "";
}

// Creates the file of a record-file object with a fixed name, empty.
template <class File>
void Touch(File& file) {
  file.OpenDefault();
  file.Close();
}

}  // namespace

int main(int argc, char** argv) {
  cli::Arguments args;
  if (const std::optional<int> exit = cli::Parse(kTool, argc, argv, &args)) return *exit;
  if (const auto exit = cli::RequireOperands(kTool, args, {"DIR"})) return *exit;
  const std::string typed = args.operands[0];
  if (typed.empty()) return cli::UsageError(kTool, "DIR is empty");
  long nodes = 2, conferences = 4;
  std::string systemDirText;
  std::vector<User> users;
  for (const auto& [option, value] : args.options) {
    if (option == "nodes") {
      if (!cli::ParseInteger(value, 1, 9999, &nodes)) {
        return cli::UsageError(kTool, "--nodes takes 1 to 9999, not \"" + value + "\"");
      }
    } else if (option == "conferences") {
      if (!cli::ParseInteger(value, 0, 9999, &conferences)) {
        return cli::UsageError(kTool,
                               "--conferences takes 0 to 9999, not \"" + value + "\"");
      }
    } else if (option == "system-dir-text") {
      systemDirText = value;
    } else if (option == "user") {
      users.push_back(User{value, ""});
    } else if (option == "alias") {
      if (users.empty() || !users.back().alias.empty()) {
        return cli::UsageError(kTool, "--alias follows a --user, once");
      }
      if (value.empty()) return cli::UsageError(kTool, "an alias has 1 to 60 characters");
      users.back().alias = value;
    }
  }
  if (const std::string why = CheckUsers(users); !why.empty()) {
    return cli::UsageError(kTool, why);
  }
  if (!systemDirText.empty() &&
      !FitsField(systemDirText, Sysdat2Record::systemDirectory)) {
    return cli::UsageError(kTool, "--system-dir-text is too long for SYSDAT2.DAT");
  }

  if (!tools::StartToolRun(kTool.name)) return cli::kExitFailure;

  // Paths as stored are absolute; paths in messages are as typed.
  const std::string root = Absolute(typed);
  if (root.empty()) return cli::Fail(kTool, "the working directory cannot be read");
  const std::string system = root + "/system";
  const std::string shownSystem = cli::ShownPath(typed, "system");
  if (!SetSystemDir(system.c_str())) {
    return cli::FailFile(kTool, shownSystem, "path too long for the system directory");
  }
  if (systemDirText.empty()) systemDirText = system + "\\";
  if (!FitsField(systemDirText, Sysdat2Record::systemDirectory)) {
    return cli::FailFile(kTool, shownSystem, "path too long to be stored in SYSDAT2.DAT");
  }
  char probe[kMaxPath + 1];
  if (!BuildPath(probe, SystemDir, "SYSDAT1.DAT")) return cli::kExitFailure;
  if (FileExists(probe))
    return cli::FailFile(kTool, typed, "holds an installation already");

  const std::string shownMwork = cli::ShownPath(shownSystem, "MWORK");
  if (!MakeDirectory(root, typed) || !MakeDirectory(system, shownSystem) ||
      !MakeDirectory(system + "/MWORK", shownMwork)) {
    return cli::kExitFailure;
  }
  auto shownFile = [&](const char* name) { return cli::ShownPath(shownMwork, name); };
  DetectShare();
  sysdat1File.CreateDefault();

  // MWORK: every file of the installation present, the indexes complete.
  usersIdxFile.OpenIndex(0);
  if (!ZeroFill(usersIdxFile, IndexSlot::kSlots, shownFile("USERS.IDX"))) return 1;
  aliasIdxFile.OpenIndex(1);
  if (!ZeroFill(aliasIdxFile, IndexSlot::kSlots, shownFile("ALIAS.IDX"))) return 1;
  usersFile.OpenDefault();
  if (!ZeroFill(usersFile, int64_t(users.size()), shownFile("USERS.DAT"))) return 1;
  usersSpmFile.OpenDefault();
  if (!ZeroFill(usersSpmFile, int64_t(users.size()) * conferences,
                shownFile("USERS.SPM"))) {
    return 1;
  }
  for (size_t i = 0; i < users.size(); ++i) {
    const int32_t number = int32_t(i + 1);
    if (usersIdxFile.Insert(users[i].name.c_str(), number) == 0 ||
        (!users[i].alias.empty() &&
         aliasIdxFile.Insert(users[i].alias.c_str(), number) == 0)) {
      return cli::FailFile(kTool, shownFile("USERS.IDX"),
                           "could not enter user " + users[i].name);
    }
  }
  usersIdxFile.Close();
  aliasIdxFile.Close();
  usersFile.Close();
  usersSpmFile.Close();
  mconfFile.OpenDefault();
  if (!ZeroFill(mconfFile, conferences, shownFile("MCONF.DAT"))) return 1;
  mconfFile.Close();
  whosonFile.OpenDefault();
  if (!ZeroFill(whosonFile, nodes, shownFile("WHOSON.DAT"))) return 1;
  whosonFile.Close();
  for (long c = 1; c <= conferences; ++c) {
    msgHeaderFile.OpenConference(int16_t(c));
    msgHeaderFile.Close();
  }
  Touch(usersSpfFile);
  Touch(networkFile);
  Touch(fareaFile);

  for (long n = 1; n <= nodes; ++n) {
    const std::string name = "node" + std::to_string(n);
    const std::string node = root + "/" + name;
    const std::string shownNode = cli::ShownPath(typed, name);
    if (!SetNodeDir(node.c_str())) {
      return cli::FailFile(kTool, shownNode, "path too long for a node directory");
    }
    if (!MakeDirectory(node, shownNode) ||
        !MakeDirectory(node + "/NWORK", cli::ShownPath(shownNode, "NWORK"))) {
      return 1;
    }
    std::memset(sysdat2File.record, 0, sizeof sysdat2File.record);
    PutText(sysdat2File.record, Sysdat2Record::systemDirectory, systemDirText);
    sysdat2File.Save();
    nodeFile.CreateDefault();
    doorsTmpFile.OpenDefault();
    doorsTmpFile.Close();
  }

  if (!args.quiet) {
    std::printf(
        "Installation made in %s: nodes %s to %s, %zu users; SYSDAT2.DAT names "
        "the system directory %s\n",
        typed.c_str(), cli::ShownPath(typed, "node1").c_str(),
        cli::ShownPath(typed, "node" + std::to_string(nodes)).c_str(), users.size(),
        systemDirText.c_str());
  }
  return 0;
}
