// The library's global state and its start-up and exit.
#pragma once

#include <cstdint>

#include "data_file.h"

namespace kovra {

// The installation's system directory and the node's directory, each at
// most kMaxPath characters. The program fills both before OpenSystemFiles.
extern char SystemDir[kMaxPath + 1];
extern char NodeDir[kMaxPath + 1];

// The low 16 bits of the record counts of MWORK\MCONF.DAT and
// MWORK\FAREA.DAT, taken by OpenSystemFiles.
extern int16_t MconfCount;
extern int16_t FareaCount;

// Copies dir into SystemDir or NodeDir. Returns false, changing nothing,
// when dir has more than kMaxPath characters.
bool SetSystemDir(const char* dir);
bool SetNodeDir(const char* dir);

// Starts the library, in this order: DetectShare; SYSDAT1.DAT opened, record 1
// read into sysdat1File.record, closed; MCONF.DAT and FAREA.DAT opened,
// counted into MconfCount and FareaCount, closed; USERS.DAT, USERS.SPM,
// USERS.SPF, USERS.IDX and ALIAS.IDX opened (each created empty when
// missing); CloseAllStreams registered to run at exit. A SYSDAT1.DAT without
// a first record ends in FatalError (see DataFile::Read).
void OpenSystemFiles();

// Closes every stream that is still open, each through whoever keeps it: a
// record-file object whose stream it closes is closed from then on, and an
// open text reader is closed and freed. Safe to run more than once.
void CloseAllStreams();

}  // namespace kovra
