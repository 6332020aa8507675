// kovra-mkinstall: makes a complete, consistent installation in a directory.
//
//   kovra-mkinstall DIR [--nodes N] [--conferences M] [--system-dir-text TEXT]
//                       [--user NAME [--alias ALIAS]]...
//
// DIR/system is the system directory: SYSDAT1.DAT with the default system
// record, and MWORK with every data file present (the two name indexes as
// complete empty tables, MCONF.DAT with M conference records, WHOSON.DAT with
// one record per node, an empty header file per conference, the other files
// empty). DIR/node1 to DIR/nodeN are the node directories, each with
// SYSDAT2.DAT naming the system directory, NODE.DAT made by the library's
// node registration (so the nodes are numbered 1 to N) and NWORK. The system
// directory is stored in SYSDAT2.DAT as DIR/system and a backslash, or as
// TEXT when given (for instance a drive-letter path such as C:\BBS\SYSTEM\).
// An existing installation in DIR is refused, never overwritten.
//
// Each --user adds a user, numbered 1, 2, ... in the order given: a USERS.DAT
// record (all zero), the name in USERS.IDX, the alias that follows it (if
// any) in ALIAS.IDX, and the user's row of M zero records in USERS.SPM. Names
// and aliases have 1 to 60 characters, and none may equal another (a to z
// taken as A to Z), since a user is found by either; anything wrong with them
// is refused before a file is made.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovra.h"

namespace {

using namespace kovra;

constexpr int32_t kIndexSlots = 65521;

struct User {
  std::string name;
  std::string alias;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "kovra-mkinstall: %s\n", message.c_str());
  return 1;
}

bool MakeDirectory(const std::string& path) {
  Status s = CurrentPlatform().MakeDirectory(path);
  if (!s.ok()) Fail(s.message());
  return s.ok();
}

bool ParseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *value = v;
  return true;
}

// Gives the open record file `records` zero records, written in large pieces.
// Reports a file that could not be filled, so that no half-made installation
// is taken for a complete one.
bool ZeroFill(DataFile& file, int64_t records) {
  const std::vector<char> zeros(1 << 16, 0);
  int64_t left = records * file.RecordSize();
  file.stream->Seek(0, kSeekSet);
  while (left > 0) {
    const size_t piece = size_t(std::min<int64_t>(left, int64_t(zeros.size())));
    if (file.stream->Write(zeros.data(), 1, piece) != piece) {
      std::fprintf(stderr, "kovra-mkinstall: %s\n",
                   file.stream->LastStatus().message().c_str());
      return false;
    }
    left -= int64_t(piece);
  }
  return true;
}

// Why the users cannot be added as given, or "" when they can.
std::string CheckUsers(const std::vector<User>& users) {
  if (users.size() > 65534) return "at most 65534 users";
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
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: kovra-mkinstall DIR [--nodes N] [--conferences M] "
                 "[--system-dir-text TEXT] [--user NAME [--alias ALIAS]]...\n");
    return 2;
  }
  const std::string root = argv[1];
  long nodes = 2, conferences = 4;
  std::string systemDirText;
  std::vector<User> users;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Fail("missing value after " + option);
    const char* value = argv[++i];
    if (option == "--nodes") {
      if (!ParseCount(value, 1, 9999, &nodes)) return Fail("--nodes takes 1 to 9999");
    } else if (option == "--conferences") {
      if (!ParseCount(value, 0, 9999, &conferences)) {
        return Fail("--conferences takes 0 to 9999");
      }
    } else if (option == "--system-dir-text") {
      systemDirText = value;
    } else if (option == "--user") {
      users.push_back(User{value, ""});
    } else if (option == "--alias") {
      if (users.empty() || !users.back().alias.empty()) {
        return Fail("--alias follows a --user, once");
      }
      if (*value == '\0') return Fail("an alias has 1 to 60 characters");
      users.back().alias = value;
    } else {
      return Fail("unknown option " + option);
    }
  }

  const std::string system = root + "/system";
  if (!SetSystemDir(system.c_str()))
    return Fail("system directory path too long: " + system);
  if (systemDirText.empty()) systemDirText = system + "\\";
  if (const std::string why = CheckUsers(users); !why.empty()) return Fail(why);
  if (!FitsField(systemDirText, Sysdat2Record::systemDirectory)) {
    return Fail("system directory text too long for SYSDAT2.DAT: " + systemDirText);
  }
  char probe[kMaxPath + 1];
  if (!BuildPath(probe, SystemDir, "SYSDAT1.DAT")) return 1;
  if (FileExists(probe)) return Fail("an installation exists already in " + root);

  if (!MakeDirectory(root) || !MakeDirectory(system) ||
      !MakeDirectory(system + "/MWORK")) {
    return 1;
  }
  DetectShare();
  sysdat1File.CreateDefault();

  // MWORK: every file of the installation present, the indexes complete.
  usersIdxFile.OpenIndex(0);
  if (!ZeroFill(usersIdxFile, kIndexSlots)) return 1;
  aliasIdxFile.OpenIndex(1);
  if (!ZeroFill(aliasIdxFile, kIndexSlots)) return 1;
  usersFile.OpenDefault();
  if (!ZeroFill(usersFile, int64_t(users.size()))) return 1;
  usersSpmFile.OpenDefault();
  if (!ZeroFill(usersSpmFile, int64_t(users.size()) * conferences)) return 1;
  for (size_t i = 0; i < users.size(); ++i) {
    const int32_t number = int32_t(i + 1);
    if (usersIdxFile.Insert(users[i].name.c_str(), number) == 0 ||
        (!users[i].alias.empty() &&
         aliasIdxFile.Insert(users[i].alias.c_str(), number) == 0)) {
      return Fail("could not enter user " + users[i].name + " in the name index");
    }
  }
  usersIdxFile.Close();
  aliasIdxFile.Close();
  usersFile.Close();
  usersSpmFile.Close();
  mconfFile.OpenDefault();
  if (!ZeroFill(mconfFile, conferences)) return 1;
  mconfFile.Close();
  whosonFile.OpenDefault();
  if (!ZeroFill(whosonFile, nodes)) return 1;
  whosonFile.Close();
  for (long c = 1; c <= conferences; ++c) {
    msgHeaderFile.OpenConference(int16_t(c));
    msgHeaderFile.Close();
  }
  Touch(usersSpfFile);
  Touch(networkFile);
  Touch(fareaFile);

  for (long n = 1; n <= nodes; ++n) {
    const std::string node = root + "/node" + std::to_string(n);
    if (!SetNodeDir(node.c_str())) return Fail("node directory path too long: " + node);
    if (!MakeDirectory(node) || !MakeDirectory(node + "/NWORK")) return 1;
    std::memset(sysdat2File.record, 0, sizeof sysdat2File.record);
    PutText(sysdat2File.record, Sysdat2Record::systemDirectory, systemDirText);
    sysdat2File.Save();
    nodeFile.CreateDefault();
    doorsTmpFile.OpenDefault();
    doorsTmpFile.Close();
  }

  std::printf(
      "Installation made in %s: system directory %s, nodes %s/node1 to %s/node%ld, "
      "%zu users\n",
      root.c_str(), system.c_str(), root.c_str(), root.c_str(), nodes, users.size());
  return 0;
}
