// A file copier that works under the installation's sharing rules and gives
// the copy the source's date and time of last modification.
#pragma once

#include <cstddef>

namespace kovra {

// One chunk: 1 MiB. Its bytes of the destination are locked while it is
// moved, so a chunk is also the longest another node waits for them; at
// this size the copy costs what the system's own copy does, and a chunk
// takes well under a millisecond in the page cache.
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

}  // namespace kovra
