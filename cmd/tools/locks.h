// Who holds what: the byte-range locks held on an installation's files by
// any process, classic POSIX locks and open-file-description locks alike,
// found through the library's own lookup (Platform::ListLocks), which also
// names the holders of the wait notices.
#pragma once

#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/status.h"
#include "tools/formats.h"
#include "tools/site.h"

namespace kovra::tools {

struct HeldLock {
  std::string file;            // absolute host path
  const RecordFormat* format;  // gives the record size
  LockInfo lock;
};

// Every lock held on the files of the installation (ListInstallationFiles,
// by identity), file by file, each in the order the system lists them, each
// once, the file named by its absolute path (a relative node directory is
// taken from the working directory). Takes no lock and reads no file's bytes: the locks come from the
// system's lock table. Fails only when that cannot be read at all (no
// /proc); a file that vanishes meanwhile has no locks. *unlisted, when
// given, gets the directories whose files could not be looked at.
Status ListInstallationLocks(const Installation& installation,
                             std::vector<HeldLock>* locks,
                             std::vector<Installation::Note>* unlisted = nullptr);

// The records a lock covers, in the file's unit: "record 3", "slots 1 to
// 65521", "records 2 to 4 (bytes 100 to 199)", "records from 3 on".
std::string DescribeLockedRecords(const HeldLock& held);
// One line for people: file, records, mode, holder and the kind of lock,
// passed through EscapeControls, ready for a terminal.
std::string FormatLock(const HeldLock& held);
// One JSON object (no newline): file, format, unit, offset, length (null: to
// the end of the file, however long it grows), firstRecord, lastRecord (null
// with a null length), mode ("shared" or "exclusive"), kind ("open-file" or
// "classic"), pid and program (null when the system cannot tell).
std::string LockJson(const HeldLock& held);

}  // namespace kovra::tools
