// The installation as one program sees it: the fifteen record-file objects,
// the library's start-up and exit, and the operations that work on the
// objects themselves (finding a user, raising counters).
#pragma once

#include <cstdint>

#include "kovra/core/globals.h"
#include "kovra/core/status.h"
#include "kovra/formats/msg_header.h"
#include "kovra/formats/node.h"
#include "kovra/formats/record_files.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/sysdat2.h"
#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/formats/whoson.h"

namespace kovra {

// The fifteen record-file objects, constructed closed before the program's
// own code runs, in this order, and destroyed in the reverse one (each
// closing its file if it is still open).
extern Sysdat1File sysdat1File;
extern Sysdat2File sysdat2File;
extern NodeFile nodeFile;
extern UsersFile usersFile;
extern UserIndexFile usersIdxFile;
extern UserIndexFile aliasIdxFile;
extern UsersSpmFile usersSpmFile;
extern UsersSpfFile usersSpfFile;
extern MconfFile mconfFile;
extern NetworkFile networkFile;
extern MsgHeaderFile msgHeaderFile;
extern FareaFile fareaFile;
extern DoorsTmpFile doorsTmpFile;
extern WhosonFile whosonFile;
extern NworkFile nworkFile;

// Starts the library, in this order: DetectShare; SYSDAT1.DAT opened, record 1
// read into sysdat1File.record, closed; MCONF.DAT and FAREA.DAT opened,
// counted into MconfCount and FareaCount, closed; USERS.DAT, USERS.SPM,
// USERS.SPF, USERS.IDX and ALIAS.IDX opened (each created empty when
// missing); CloseAllStreams registered to run at exit. Each read is locked
// for its own transfer only; nothing stays held. A SYSDAT1.DAT without a
// first record ends in FatalError (see DataFile::Read).
// REQUIRES: SystemDir and NodeDir filled.
void OpenSystemFiles();

// OpenSystemFiles for a program that only reads: the same files in the same
// order, each opened for reading only, so that it runs on files the
// operator may only read; nothing is created or written and nothing goes to
// FatalError. Record 1 of SYSDAT1.DAT is held shared while it is read,
// waiting as Read does. Returns ok, or the first failure as "FILE: reason"
// (FILE the host path where it resolves): a file that cannot be opened, a
// SYSDAT1.DAT shorter than its record or kept locked by another program past
// a bounded wait. On failure the files it opened are closed again.
// REQUIRES: SystemDir and NodeDir filled.
Status OpenSystemFilesForReading();

// Closes every stream that is still open, each through whoever keeps it: a
// record-file object whose stream it closes is closed from then on, and an
// open text reader is closed and freed. Safe to run more than once.
void CloseAllStreams();

// usersFile, usersSpmFile, usersIdxFile and aliasIdxFile, for the counter
// updates.
UserFiles InstalledUserFiles();

// FindUserNumber over usersIdxFile and aliasIdxFile (user_index.h).
int32_t FindUserNumber(const char* name);
// The counter updates of users.h over the installation's objects.
void RaiseUserCounters(const char* firstName, const char* secondName, int16_t conference);
void AddConferenceCounter(const char* name, int16_t conference, int16_t amount);
void AddConferenceCounterToAll(int16_t conference, int16_t amount);

}  // namespace kovra
