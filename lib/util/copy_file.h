// A file copier that works under the installation's sharing rules and gives
// the copy the source's date and time of last modification.
#pragma once

#include <cstddef>

namespace kovra {

inline constexpr size_t kCopyChunkSize = 61440;

// Copies the bytes of source to destination (both installation paths),
// creating the destination or emptying it first, then sets the destination's
// date and time of last modification, to the nanosecond, to the source's.
// Returns true when every byte was copied and the time was set; false
// otherwise (callers that ignore the result are not affected).
//
// The source is opened "rb" and the destination "wb", both deny-write. The
// bytes move in chunks of kCopyChunkSize through one buffer held for the
// call, each chunk with one locked read and one locked write (share.h, with
// their retries). The order at the end is fixed: the last write, then the
// time, then the closes; nothing is written after the time is set.
//
// What is left behind when it returns false:
//   - no memory, a source that cannot be opened (after ShareOpen's waiting),
//     a source kept locked by another node for the whole wait, its length or
//     time unreadable, or source and destination naming the same file: the
//     destination is not touched;
//   - a destination that cannot be opened: nothing else happens;
//   - a chunk that cannot be read or written whole (its lock not obtained,
//     the disk full, the source become shorter): the copy stops and the
//     destination keeps what was written, its time not set;
//   - a time the system refuses to set (a file of another user): the bytes
//     are all copied, the time is the time of the copy.
//
// Decisions:
//   - Deny-write has no counterpart on Linux. Instead the copier holds the
//     source's bytes, from offset 0 to the length it has when the copy
//     starts, under a shared lock for the whole copy: every node that locks
//     before it writes (all writes through this library do) is kept from
//     changing the source mid-copy, while readers go on. The hold is taken
//     before the destination is opened, so a busy source leaves the
//     destination untouched. Nothing holds the destination beyond each
//     chunk's own write lock.
//   - The destination is written in place, not into a temporary file that
//     is renamed over it on success. Other nodes keep the installation's
//     files open for as long as they run; a rename would leave them reading
//     and writing the replaced, unlinked file, so their later writes would
//     be lost and their locks would no longer meet those of nodes that open
//     the new one. In place, the destination also keeps its owner,
//     permissions and links. The price is that a failed copy leaves a
//     shortened destination; the result says so.
//   - A source of 2 GiB or more is copied whole: the count of bytes to copy
//     is 64-bit.
//   - Copying a file onto itself would empty it before reading it, losing
//     its contents; when both paths lead to the same host file the copy is
//     refused. The same file reached through a link is not recognised.
bool CopyFileKeepingTime(const char* source, const char* destination);

}  // namespace kovra
