// The share-aware primitives on which every file transfer of the library
// rests: the locking test, the retrying open, range-locked transfers, the path
// join, the existence test and the length query.
//
// Lock-and-retry policy: while ShareLoaded is 0, or when the range is empty,
// nothing is locked. Otherwise a transfer locks exactly the bytes it moves,
// waiting by the retry policy (wait.h) while another node holds part of
// them, and unlocks them after the transfer whatever its result. Locks are
// exclusive for reading and writing alike, except on a stream open only for
// reading, which takes a shared lock (it still excludes writers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/locks.h"
#include "kovra/core/platform.h"
#include "kovra/core/status.h"
#include "kovra/core/stream.h"
#include "kovra/core/wait.h"

namespace kovra {

// Tests whether byte-range locks work and stores the answer (1 or 0) in
// ShareLoaded as well as returning it.
int16_t DetectShare();

// The library's create mode for ShareOpen: reading and writing, the file
// created empty when missing, an existing file kept intact.
inline constexpr const char* kCreateMode = "c+b";

// Opens a stream on path (an installation path; see platform.h for how it
// reaches the host) with a stdio-style mode ("rb", "r+b", "wb", "w+b", "ab",
// "a+b", and kCreateMode). Returns the stream, close-on-exec, or null:
//   - at once for failures that no wait mends: no such file or directory, an
//     ambiguous name, permission refused, a read-only file system, a name
//     too long, a loop of links, a directory, a bad mode;
//   - after waiting by the retry policy for failures that another process
//     can end (a busy file, no descriptor free).
// *why, when given, says why it failed.
// shareMode: Linux has no sharing modes. Deny-none and deny-write are opened
// alike and do not keep other processes from opening the file; what keeps
// nodes apart is the byte-range lock that every transfer takes.
Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode);
Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode, Status* why);

// Reads (or writes) count items of size bytes at the stream's position with
// the range [position, position + size * count) locked by the policy above.
// Returns the number of whole items moved, or 0 when the range could not be
// locked (then nothing is moved). A write is in the file before the range is
// unlocked.
uint16_t LockedRead(void* buffer, uint16_t size, uint16_t count, Stream* stream);
uint16_t LockedWrite(const void* buffer, uint16_t size, uint16_t count, Stream* stream);

// LockedRead and LockedWrite without their 16-bit limits, telling apart what
// went wrong: ok when every item moved; EndOfFile when a read met the end of
// the file first; Busy when another node kept part of the range for the whole
// wait; NoLocking when there is no stream or locking does not work on it;
// another code for an input or output error. *items is the number of whole
// items moved. A read needs only a shared grant when a hold of the stream
// covers it. With trace, a wait is told to the wait hook once for all the
// rounds that share it.
Status LockedTransfer(Stream* stream, void* buffer, size_t size, size_t count, bool write,
                      size_t* items, WaitTrace* trace = nullptr);

// Keeps [offset, offset + length) of stream locked in mode (on a stream open
// only for reading, shared: the strongest it can take) until the hold ends
// (locks.h), waiting for it by the retry policy until `until`; with
// Deadline::AsRecords() round after round while the policy's record waits
// have no end, and nothing is reported. With trace, the hook hears of the
// wait once for all the holds that share it (the caller ends it). A null
// stream gives kFailed.
RangeHold HoldRange(Stream* stream, int64_t offset, int64_t length,
                    LockMode mode = LockMode::kExclusive,
                    Deadline until = Deadline::OneBudget(), WaitTrace* trace = nullptr);

// The lock engine's move (locks.h): count items of size bytes between
// buffer and stream at offset, with nothing locked or given back; *items is
// how many moved whole. True when all of them did.
[[gnu::always_inline]] inline bool MoveItems(Stream& stream, int64_t offset, void* buffer,
                                             size_t size, size_t count, bool write,
                                             size_t* items) {
  (void)stream.Seek(offset, kSeekSet);
  stream.ClearError();
  *items = write ? stream.Write(buffer, size, count) : stream.Read(buffer, size, count);
  return *items == count;
}

// The lock engine's attempt at a transfer of length bytes at offset
// (MoveItems): when nothing is locked (ShareLoaded 0, or an empty range) or a
// live grant of the stream covers the bytes as strongly as the transfer
// needs (exclusive to write, shared to read), they move at once; otherwise
// one try at a grant in the stream's strongest mode, the move, and the grant
// given back. kDone, kShort, or kBusy and kFailed with nothing moved and
// nothing changed; ContinueLockJob goes on from anything but kDone.
[[gnu::always_inline]] inline Attempt AttemptTransfer(Stream& stream, int64_t offset,
                                                      int64_t length, void* buffer,
                                                      size_t size, size_t count,
                                                      bool write, size_t* items) {
  LockGrants& grants = stream.Locks();
  const LockMode need = write ? LockMode::kExclusive : LockMode::kShared;
  bool locked = false;
  if (ShareLoaded != 0 && length > 0 && !grants.Covers(offset, length, need)) {
    const LockOutcome outcome =
        grants.TryGrant(offset, length, need, grants.StrongestMode());
    if (outcome != LockOutcome::kLocked) [[unlikely]] {
      return outcome == LockOutcome::kBusy ? Attempt::kBusy : Attempt::kFailed;
    }
    locked = true;
  }
  const bool moved = MoveItems(stream, offset, buffer, size, count, write, items);
  if (locked) grants.Release(offset, length, need);
  return moved ? Attempt::kDone : Attempt::kShort;
}

// Writes dir, a backslash unless dir already ends in one (an empty dir gets
// one too), and name into out, and returns out.
// REQUIRES: out holds strlen(dir) + strlen(name) + 2 bytes.
// A per cent sign is an ordinary character.
char* MakePath(char* out, const char* dir, const char* name);
// The same into a buffer of outSize bytes; returns null, with out holding the
// empty string, when the joined path and its NUL do not fit.
char* MakePath(char* out, size_t outSize, const char* dir, const char* name);

// 1 when path names an existing file or directory, else 0. A name that
// matches several entries ignoring case exists (several do); a path with an
// ambiguous directory on the way does not.
int16_t FileExists(const char* path);
// Ok when path names one existing file or directory; otherwise NotFound or
// Ambiguous with the message to show.
Status LocatePath(const char* path);

// The stream's length in bytes; the position is kept and what was read ahead
// is dropped. FileLength returns -1 on error and when the length does not fit
// in 32 bits; FileLength64 returns -1 on error only.
int32_t FileLength(Stream* stream);
int64_t FileLength64(Stream* stream);

}  // namespace kovra
