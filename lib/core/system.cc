#include "system.h"

#include <cstdlib>
#include <cstring>

#include "../formats/msg_header.h"
#include "../formats/node.h"
#include "../formats/sysdat1.h"
#include "../formats/sysdat2.h"
#include "../formats/user_index.h"
#include "../formats/users.h"
#include "../formats/whoson.h"
#include "record_files.h"

namespace kovra {

char SystemDir[kMaxPath + 1] = "";
char NodeDir[kMaxPath + 1] = "";
int16_t MconfCount = 0;
int16_t FareaCount = 0;

// The fifteen record-file objects, defined in one place so that they are
// constructed in this order and destroyed in the reverse one.
Sysdat1File sysdat1File;
Sysdat2File sysdat2File;
NodeFile nodeFile;
UsersFile usersFile;
UserIndexFile usersIdxFile;
UserIndexFile aliasIdxFile;
UsersSpmFile usersSpmFile;
UsersSpfFile usersSpfFile;
MconfFile mconfFile;
NetworkFile networkFile;
MsgHeaderFile msgHeaderFile;
FareaFile fareaFile;
DoorsTmpFile doorsTmpFile;
WhosonFile whosonFile;
NworkFile nworkFile;

namespace {
bool CopyDirectory(char* target, const char* dir) {
  const size_t length = std::strlen(dir);
  if (length > size_t(kMaxPath)) return false;
  std::memcpy(target, dir, length + 1);
  return true;
}
}  // namespace

bool SetSystemDir(const char* dir) { return CopyDirectory(SystemDir, dir); }
bool SetNodeDir(const char* dir) { return CopyDirectory(NodeDir, dir); }

void OpenSystemFiles() {
  DetectShare();
  sysdat1File.OpenDefault();
  sysdat1File.Read(1);
  sysdat1File.Close();
  mconfFile.OpenDefault();
  MconfCount = static_cast<int16_t>(mconfFile.Count());
  mconfFile.Close();
  fareaFile.OpenDefault();
  FareaCount = static_cast<int16_t>(fareaFile.Count());
  fareaFile.Close();
  usersFile.OpenDefault();
  usersSpmFile.OpenDefault();
  usersSpfFile.OpenDefault();
  usersIdxFile.OpenIndex(0);
  aliasIdxFile.OpenIndex(1);
  std::atexit(CloseAllStreams);
}

void CloseAllStreams() {
  while (Stream* stream = FirstOpenStream()) {
    stream->CloseThroughOwner();
    // A closer that left its stream open must not keep this loop going.
    if (FirstOpenStream() == stream) CloseStream(stream);
  }
}

}  // namespace kovra
