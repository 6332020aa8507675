#include "installation.h"

#include <cstdlib>

namespace kovra {

// Defined in one place so that they are constructed in this order and
// destroyed in the reverse one.
Sysdat1File sysdat1File;
Sysdat2File sysdat2File;
NodeFile nodeFile(sysdat1File);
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

UserFiles InstalledUserFiles() {
  return UserFiles{usersFile, usersSpmFile, usersIdxFile, aliasIdxFile};
}

int32_t FindUserNumber(const char* name) {
  return FindUserNumber(usersIdxFile, aliasIdxFile, name);
}

void RaiseUserCounters(const char* firstName, const char* secondName,
                       int16_t conference) {
  RaiseUserCounters(InstalledUserFiles(), firstName, secondName, conference);
}

void AddConferenceCounter(const char* name, int16_t conference, int16_t amount) {
  AddConferenceCounter(InstalledUserFiles(), name, conference, amount);
}

void AddConferenceCounterToAll(int16_t conference, int16_t amount) {
  AddConferenceCounterToAll(InstalledUserFiles(), conference, amount);
}

}  // namespace kovra
