// kovra-mkinstall: makes a complete, consistent installation in a directory.
//
//   kovra-mkinstall DIR [--nodes N] [--conferences M] [--system-dir-text TEXT]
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

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kovra.h"

namespace {

using namespace kovra;

constexpr int32_t kIndexSlots = 65521;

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
void ZeroFill(DataFile& file, int64_t records) {
  const std::vector<char> zeros(1 << 16, 0);
  int64_t left = records * file.RecordSize();
  file.stream->Seek(0, kSeekSet);
  while (left > 0) {
    const size_t piece = size_t(std::min<int64_t>(left, int64_t(zeros.size())));
    file.stream->Write(zeros.data(), 1, piece);
    left -= int64_t(piece);
  }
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
                 "[--system-dir-text TEXT]\n");
    return 2;
  }
  const std::string root = argv[1];
  long nodes = 2, conferences = 4;
  std::string systemDirText;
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
    } else {
      return Fail("unknown option " + option);
    }
  }

  const std::string system = root + "/system";
  if (!SetSystemDir(system.c_str())) return Fail("system directory path too long: " + system);
  if (systemDirText.empty()) systemDirText = system + "\\";
  if (!FitsField(systemDirText, Sysdat2Record::systemDirectory)) {
    return Fail("system directory text too long for SYSDAT2.DAT: " + systemDirText);
  }
  char probe[kMaxPath + 1];
  if (!BuildPath(probe, SystemDir, "SYSDAT1.DAT")) return 1;
  if (FileExists(probe)) return Fail("an installation exists already in " + root);

  if (!MakeDirectory(root) || !MakeDirectory(system) || !MakeDirectory(system + "/MWORK")) {
    return 1;
  }
  DetectShare();
  sysdat1File.CreateDefault();

  // MWORK: every file of the installation present, the indexes complete.
  usersIdxFile.OpenIndex(0);
  ZeroFill(usersIdxFile, kIndexSlots);
  usersIdxFile.Close();
  aliasIdxFile.OpenIndex(1);
  ZeroFill(aliasIdxFile, kIndexSlots);
  aliasIdxFile.Close();
  mconfFile.OpenDefault();
  ZeroFill(mconfFile, conferences);
  mconfFile.Close();
  whosonFile.OpenDefault();
  ZeroFill(whosonFile, nodes);
  whosonFile.Close();
  for (long c = 1; c <= conferences; ++c) {
    msgHeaderFile.OpenConference(int16_t(c));
    msgHeaderFile.Close();
  }
  Touch(usersFile);
  Touch(usersSpmFile);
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

  std::printf("Installation made in %s: system directory %s, nodes %s/node1 to %s/node%ld\n",
              root.c_str(), system.c_str(), root.c_str(), root.c_str(), nodes);
  return 0;
}
