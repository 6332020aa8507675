#include "kovra/installation.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kovra/core/ascii.h"
#include "kovra/core/share.h"
#include "kovra/core/wait.h"

namespace kovra {

// Defined in one place so that they are constructed in this order and
// destroyed in the reverse one.
Sysdat1File sysdat1File;
Sysdat2File sysdat2File;
// Built from sysdat1File, so it must stay below that object's definition.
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
  // Registered after the objects above were constructed, so at exit it runs before their
  // destructors, while the closers can still reach them.
  std::atexit(CloseAllStreams);
}

namespace {

// "FILE: reason" for a file of the installation: the host path where it
// resolves, else the library's path.
std::string FileFailure(const char* path, const std::string& reason) {
  std::string host;
  if (!CurrentPlatform().HostPath(path, true, &host).ok()) host = path;
  return host + ": " + reason;
}

// Opens file on dir and name for reading only, as the object's own stream
// (closed through the object, as Open does).
Status OpenForReading(DataFile& file, const char* dir, const char* name) {
  file.Close();
  char joined[kMaxPath + 1];
  if (MakePath(joined, sizeof joined, dir, name) == nullptr) {
    return Status::TooLong(std::string(dir) + "\\" + name + ": path longer than " +
                           std::to_string(kMaxPath) + " characters");
  }
  for (char* p = joined; *p; ++p) *p = AsciiUpper(*p);
  Status why;
  Stream* stream = ShareOpen(joined, "rb", ShareMode::kDenyNone, &why);
  if (stream == nullptr) {
    std::string host, reason = why.message();
    // The platform's message names the host path itself: keep its reason.
    if (CurrentPlatform().HostPath(joined, true, &host).ok()) {
      // With the host path /d/A.DAT, "open /d/A.DAT: denied" shrinks to "denied"; FileFailure then
      // puts the path in front, so the message names it once.
      for (const std::string& prefix : {"open " + host + ": ", host + ": "}) {
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
      }
    }
    const std::string message = FileFailure(joined, reason);
    // The new status keeps the kind of the old one for these four; other kinds become IoError.
    if (why.IsNotFound()) return Status::NotFound(message);
    if (why.IsAmbiguous()) return Status::Ambiguous(message);
    if (why.IsPermissionDenied()) return Status::PermissionDenied(message);
    return why.IsBusy() ? Status::Busy(message) : Status::IoError(message);
  }
  // Copies all kMaxPath + 1 bytes, so file.path must be at least that large. A failed open returns
  // before this point and sets none of the fields here.
  std::memcpy(file.path, joined, sizeof joined);
  stream->Locks().SetRecordSize(file.RecordSize());
  // The closer gets back the DataFile pointer stored here, so file must outlive its stream.
  stream->SetCloser([](void* self) { static_cast<DataFile*>(self)->Close(); }, &file);
  file.stream = stream;
  file.isOpen = 1;
  return Status::Ok();
}

// Record 1 of SYSDAT1.DAT into sysdat1File.record, held while it is read, so
// that the read never reopens the file (which would open it for writing).
// The hold waits as records wait, without a report: a wait that runs out
// (the policy bounding record waits) is this call's answer.
Status ReadSystemRecord() {
  const RangeHold hold = HoldRange(sysdat1File.stream, 0, Sysdat1Record::kSize,
                                   LockMode::kShared, Deadline::AsRecords());
  if (hold.outcome() == LockOutcome::kBusy) {
    return Status::Busy(
        FileFailure(sysdat1File.path, "record 1 is kept locked by another program"));
  }
  if (!hold.ok()) {
    return Status::NoLocking(FileFailure(sysdat1File.path, "record 1 cannot be locked"));
  }
  if (!sysdat1File.ReadIfPresent(1)) {
    return Status::Invalid(FileFailure(
        sysdat1File.path,
        "shorter than its " + std::to_string(Sysdat1Record::kSize) + "-byte record"));
  }
  return Status::Ok();
}

}  // namespace

Status OpenSystemFilesForReading() {
  DetectShare();
  Status s = OpenForReading(sysdat1File, SystemDir, "SYSDAT1.DAT");
  // From here each step runs only while s is ok, so the first failure is the one returned; the
  // Close calls run either way.
  if (s.ok()) s = ReadSystemRecord();
  sysdat1File.Close();
  if (s.ok()) s = OpenForReading(mconfFile, SystemDir, "MWORK\\MCONF.DAT");
  if (s.ok()) MconfCount = static_cast<int16_t>(mconfFile.Count());
  mconfFile.Close();
  if (s.ok()) s = OpenForReading(fareaFile, SystemDir, "MWORK\\FAREA.DAT");
  if (s.ok()) FareaCount = static_cast<int16_t>(fareaFile.Count());
  fareaFile.Close();
  DataFile* const users[] = {&usersFile, &usersSpmFile, &usersSpfFile, &usersIdxFile,
                             &aliasIdxFile};
  // names[i] belongs to users[i]; a further file needs an entry in both and a larger bound in the
  // loop.
  const char* const names[] = {"MWORK\\USERS.DAT", "MWORK\\USERS.SPM", "MWORK\\USERS.SPF",
                               "MWORK\\USERS.IDX", "MWORK\\ALIAS.IDX"};
  for (size_t i = 0; i < 5 && s.ok(); ++i)
    s = OpenForReading(*users[i], SystemDir, names[i]);
  if (!s.ok()) {
    for (DataFile* file : users) file->Close();
    return s;
  }
  std::atexit(CloseAllStreams);
  return Status::Ok();
}

void CloseAllStreams() {
  while (Stream* stream = FirstOpenStream()) {
    // This may free the stream, so afterwards the pointer is only compared, and used again only
    // when it is still the first open stream.
    stream->CloseThroughOwner();
    // A closer that left its stream open must not keep this loop going.
    if (FirstOpenStream() == stream) CloseStream(stream);
  }
}

UserFiles InstalledUserFiles() {
  // Both index objects have the same type, so the compiler would accept them in the wrong order.
  return UserFiles{usersFile, usersSpmFile, usersIdxFile, aliasIdxFile};
}

int32_t FindUserNumber(const char* name) {
  // The extra arguments select the overload that works on given files, so this is no recursion.
  // The same holds for the three functions below.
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
