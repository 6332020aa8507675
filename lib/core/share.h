// The share-aware primitives on which every file transfer of the library
// rests: the locking test, the retrying open, range-locked transfers, the path
// join, the existence test and the length query; and the hold that keeps a
// byte range locked across several transfers.
//
// Lock-and-retry policy: while ShareLoaded is 0, or when the range is empty,
// nothing is locked. Otherwise up to RetryPolicy::attempts non-blocking lock
// attempts are made, sleeping RetryPolicy::delayMs after each failed one (the
// last one too); a lock held by another node is the only thing waited for.
// Locks are exclusive for reading and writing alike, except on a stream open
// only for reading, which takes a shared lock (it still excludes writers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"
#include "stream.h"

namespace kovra {

// 1 when byte-range locking is available, else 0. Set only by DetectShare.
extern int16_t ShareLoaded;

// How long the library waits for a locked range or a busy file. The defaults
// are the installation's: 60 attempts, 1000 milliseconds apart.
struct RetryPolicy {
  int attempts = 60;
  uint32_t delayMs = 1000;
};
RetryPolicy GetRetryPolicy();
void SetRetryPolicy(const RetryPolicy& policy);

// Counts of lock attempts since the start or the last reset: how many were
// made, how many found the range taken, how many waits ran out.
struct LockStatistics {
  uint64_t attempts = 0;
  uint64_t busy = 0;
  uint64_t timeouts = 0;
};
LockStatistics GetLockStatistics();
void ResetLockStatistics();

// Tests whether byte-range locks work and stores the answer (1 or 0) in
// ShareLoaded as well as returning it.
int16_t DetectShare();

// The library's create mode for ShareOpen: reading and writing, the file
// created empty when missing, an existing file kept intact.
inline constexpr const char* kCreateMode = "c+b";

// Opens a stream on path (an installation path; see platform.h for how it
// reaches the host) with a stdio-style mode ("rb", "r+b", "wb", "w+b", "ab",
// "a+b", and kCreateMode). Returns the stream, or null:
//   - at once when the file or its directory does not exist, when the path is
//     ambiguous, and for other failures that waiting cannot mend (a bad mode,
//     a directory, a read-only file system);
//   - after RetryPolicy::attempts tries, each followed by a sleep, for
//     failures that another node may end (access denied, no descriptor free).
// LastShareOpenStatus() tells why. The stream is close-on-exec.
// shareMode: Linux has no sharing modes. Deny-none and deny-write are opened
// alike and do not keep other processes from opening the file; what keeps
// nodes apart is the byte-range lock that every transfer takes.
Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode);
const Status& LastShareOpenStatus();

// Reads (or writes) count items of size bytes at the stream's position with
// the range [position, position + size * count) locked by the policy above.
// Returns the number of whole items moved, or 0 when the range could not be
// locked (then nothing is moved). A write is in the file before the range is
// unlocked.
uint16_t LockedRead(void* buffer, uint16_t size, uint16_t count, Stream* stream);
uint16_t LockedWrite(const void* buffer, uint16_t size, uint16_t count, Stream* stream);

// The outcome of a locked transfer, told apart for callers that must react
// differently to a busy range, a short file and an input or output error.
struct Transfer {
  enum Result {
    kDone,        // every item moved
    kShort,       // a read met the end of the file first
    kTimedOut,    // the range stayed locked by another node
    kLockFailed,  // locking does not work on this file
    kIoError,     // the system reported an error (status tells which)
  };
  Result result = kDone;
  size_t items = 0;
  Status status;
};
// LockedRead and LockedWrite without their 16-bit limits.
Transfer LockedTransfer(Stream* stream, void* buffer, size_t size, size_t count,
                        bool write);

// Writes dir, a backslash unless dir already ends in one (an empty dir gets
// one too), and name into out, and returns out. out must hold
// strlen(dir) + strlen(name) + 2 bytes; a per cent sign is an ordinary
// character.
char* MakePath(char* out, const char* dir, const char* name);
// The same into a buffer of outSize bytes; returns null, with out holding the
// empty string, when the joined path and its NUL do not fit.
char* MakePath(char* out, size_t outSize, const char* dir, const char* name);

// 1 when path names an existing file or directory, else 0.
int16_t FileExists(const char* path);

// The stream's length in bytes; the position is kept and what was read ahead
// is dropped. FileLength returns -1 on error and when the length does not fit
// in 32 bits; FileLength64 returns -1 on error only.
int32_t FileLength(Stream* stream);
int64_t FileLength64(Stream* stream);

enum class LockOutcome {
  kLocked,     // the range is held
  kNotNeeded,  // nothing to lock (ShareLoaded 0 or an empty range)
  kTimedOut,   // another node kept part of the range for the whole wait
  kFailed,     // no stream, or locking does not work on it
};

// Keeps [offset, offset + length) of a stream locked until it is released or
// destroyed. Acquiring waits by the retry policy. Transfers on the same
// stream inside the range lock and unlock their own bytes without releasing
// the hold (see Stream::LockRange), which is how a record is kept locked from
// its read to its write. When the stream is closed first, the hold simply
// ends with it.
class RangeHold {
 public:
  RangeHold() = default;
  RangeHold(Stream* stream, int64_t offset, int64_t length);
  RangeHold(RangeHold&& other) noexcept;
  RangeHold& operator=(RangeHold&& other) noexcept;
  RangeHold(const RangeHold&) = delete;
  RangeHold& operator=(const RangeHold&) = delete;
  ~RangeHold() { Release(); }

  LockOutcome outcome() const { return outcome_; }
  // True when the range is held or needed no lock: the caller may go on.
  bool ok() const {
    return outcome_ == LockOutcome::kLocked || outcome_ == LockOutcome::kNotNeeded;
  }
  void Release();

 private:
  friend class Stream;
  void Attach();
  void Detach();

  Stream* stream_ = nullptr;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  LockOutcome outcome_ = LockOutcome::kNotNeeded;
};

}  // namespace kovra
