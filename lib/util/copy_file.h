// The file copier: under the installation's sharing rules, giving the copy
// the source's date and time of last modification. One implementation with
// three ways in: CopyFileKeepingTime by installation paths, for programs
// built on the library, CopyFileAt by directory and name, for a tool that
// walks a tree (the backup), and CopyOpenFile between two files already open
// and held (the restore and its undo tree).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kovra/core/platform.h"
#include "kovra/core/status.h"

namespace kovra {

// One chunk: 1 MiB. Its bytes of the destination are locked while it is
// moved, so a chunk is also the longest another node waits for them (why
// this size: docs/design.md, "The copier").
inline constexpr size_t kCopyChunkSize = size_t(1) << 20;

// Copies the bytes of source to destination (both installation paths),
// creating the destination or emptying it first, then sets the destination's
// date and time of last modification, to the nanosecond, to the source's.
// Returns true when every byte was copied and the time was set.
//
// The source is held under a shared lock, from offset 0 to its length, for
// the whole copy. Each chunk of kCopyChunkSize bytes is copied by the system
// (PlatformFile::CopyTo) with its bytes of the destination locked, and is in
// the destination before they are unlocked; where the system refuses to
// copy between the two files, each chunk is moved with one locked read and
// one locked write instead. Nothing is written after the time is set.
//
// What is left behind when it returns false:
//   - no memory, a source that cannot be opened or stays locked by another
//     node for the whole wait, its length or time unreadable, or a
//     destination that is the source itself (by identity: through ".", "..",
//     a link or another spelling): the destination is not touched;
//   - a destination that cannot be opened: nothing else happens;
//   - a chunk that cannot be read or written whole (its lock not obtained,
//     the disk full, the source become shorter): the destination keeps what
//     was written, its time not set;
//   - a time the system refuses to set (a file of another user): the bytes
//     are all copied, the time is the time of the copy.
bool CopyFileKeepingTime(const char* source, const char* destination);

// How CopyFileAt copies.
struct CopyOptions {
  // A source that is a link is copied as the regular file it leads to;
  // without, a link is refused like any other entry that is no regular file.
  bool followLink = false;
  // The source's holes stay holes in the copy, where the system tells them.
  bool sparse = true;
  // The size of the source's records, so that a wait for it is told in
  // record numbers (0: in bytes).
  int32_t recordSize = 0;
  // Told after each chunk: the bytes copied so far and the source's length.
  std::function<void(int64_t done, int64_t total)> progress;
  // Whether the copy is flushed to the disk before the call returns; a
  // caller that copies a whole tree and flushes it once (SyncFileSystem)
  // before it relies on any of it sets this false.
  bool flush = true;
};

struct CopyReport {
  // What the source is (or, for a refused one, what was found): its kind,
  // permission bits, length, time.
  Platform::EntryInfo source;
  int64_t bytes = 0;  // the source's length, once it is copied whole
};

// Copies the regular file name of fromDir into a new file toName of toDir,
// reaching both through the tree calls of the platform (platform.h), never
// by a path. The source is opened for reading only and held under one
// shared lock of its whole length for the length of the copy (the length
// is measured again once held, and the hold taken afresh when a writer
// changed it meanwhile), waiting by the retry policy. The copy is created
// exclusively, readable by its owner only while it is written, and written
// without locks (no other program knows it yet), holes kept as options
// say. It then gets the source's permission bits without the set-uid,
// set-gid and sticky bits (its owner is whoever runs the copy, not the
// source's), the source's modification time, and is flushed to the disk
// (unless options.flush is false).
// On failure report->source tells what was met, and no file toName made
// by the call is left:
//   Invalid: name is no regular file (nor, with followLink, a link to one),
//            or toName exists; nothing is opened beyond looking at name;
//   Busy:    another program kept part of the source locked for the whole
//            wait (the message names the holder where the system tells);
//   NoSpace, IoError, ...: reading, writing, setting the mode or time, or
//            flushing failed; the message names the file.
Status CopyFileAt(Platform::Directory& fromDir, const std::string& name,
                  Platform::Directory& toDir, const std::string& toName,
                  const CopyOptions& options, CopyReport* report);

// Copies the first length bytes of in over out, which is emptied first and
// ends at length: the same copy as CopyFileAt's, for two files the caller
// opened and holds as it needs (nothing is locked here). With sparse, the
// holes of in stay holes in out where the system tells them.
// REQUIRES: in and out came from the platform's tree calls (holes are told
// only for those).
// Fails naming the file (NoSpace for a full disk, EndOfFile for an in shorter
// than length); out then holds part of the copy.
Status CopyOpenFile(PlatformFile& in, PlatformFile& out, int64_t length, bool sparse);

}  // namespace kovra
