// Byte-range locks as the library takes them: whether locking is in use at
// all (ShareLoaded), the grants an open file has been given, and the hold
// that keeps a range locked across several transfers.
//
// POSIX locks do not nest: one unlock gives back a byte however many times
// it was locked. So each open file counts what it has granted (docs/decisions.md,
// "Platform, streams and locking"), and a RangeHold stays locked while the
// Read and Write inside it lock and unlock its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/wait.h"

namespace kovra {

// 1 when byte-range locking is available, else 0. Set only by DetectShare;
// while it is 0 nothing is ever locked.
extern int16_t ShareLoaded;

class RangeHold;
class DataFile;

// The grants of one open file. The file must outlive it. Its store is kept
// and reused, so that granting and releasing allocate nothing once a few
// grants have been live at once.
class LockGrants {
 public:
  // writable: whether the file is open for writing, which an exclusive lock
  // needs; on a file open only for reading every lock is taken shared (a
  // shared lock still keeps every writer out).
  LockGrants(PlatformFile* file, bool writable);
  // Ends the holds still live on the file (they release nothing after it).
  ~LockGrants();
  LockGrants(const LockGrants&) = delete;
  LockGrants& operator=(const LockGrants&) = delete;

  // One attempt at a grant of [offset, offset + length) that is at least
  // need strong. Granted without a system call when the grants cover it so
  // already; otherwise the uncovered bytes are locked in take mode (or
  // shared on a read-only file). kLocked, kBusy or kFailed; on kBusy and
  // kFailed nothing changed. Every attempt of the library is made here and
  // counted here (GetLockStatistics).
  LockOutcome TryGrant(int64_t offset, int64_t length, LockMode need, LockMode take) {
    // The usual case, a transfer or a hold with no other grant live, asks
    // the system once without cutting anything.
    LockOutcome outcome;
    if (!grants_.empty() || !writable_) {
      outcome = TryGrantAmongOthers(offset, length, need, take);
    } else {
      if (need == LockMode::kExclusive) take = LockMode::kExclusive;
      outcome = file_->TryLock(offset, length, take);
      if (outcome == LockOutcome::kLocked) grants_.push_back({offset, length, take});
    }
    CountLockAttempt(outcome == LockOutcome::kBusy);
    return outcome;
  }
  // Gives back a grant that TryGrant gave with the same range and need.
  void Release(int64_t offset, int64_t length, LockMode need) {
    if (grants_.size() == 1 && writable_) {
      const Grant& g = grants_.front();
      if (g.offset == offset && g.length == length &&
          (g.mode == need || g.mode == LockMode::kExclusive)) {
        grants_.pop_back();
        file_->Unlock(offset, length);
        return;
      }
    }
    ReleaseAmongOthers(offset, length, need);
  }
  // Whether any grant is live (a RangeHold, or a transfer in progress).
  bool Any() const { return !grants_.empty(); }
  // Whether one live grant covers [offset, offset + length) at least as
  // strongly as need (on a file open only for reading, shared is enough): a
  // transfer of those bytes then needs no lock of its own.
  bool Covers(int64_t offset, int64_t length, LockMode need) const {
    if (grants_.empty()) return false;
    if (!writable_) need = LockMode::kShared;
    if (grants_.size() == 1) {
      // A hold and the transfer inside it, the usual case.
      const Grant& g = grants_.front();
      return g.offset <= offset && g.offset + g.length >= offset + length &&
             (need == LockMode::kShared || g.mode == LockMode::kExclusive);
    }
    return OneCovers(offset, offset + length, need == LockMode::kShared ? 1 : 2);
  }

  // The strongest mode this file can take: exclusive unless it is open only
  // for reading.
  LockMode StrongestMode() const {
    return writable_ ? LockMode::kExclusive : LockMode::kShared;
  }
  PlatformFile* File() const { return file_; }
  // The record size of the file's records, when it has them, so that a wait
  // on it can be told in record numbers (0: bytes).
  void SetRecordSize(int32_t size) { recordSize_ = size; }
  int32_t RecordSize() const { return recordSize_; }

 private:
  friend class RangeHold;
  struct Grant {
    int64_t offset;
    int64_t length;
    LockMode mode;
  };
  struct Piece {
    int64_t offset;
    int64_t length;
    int strength;  // 0 none, 1 shared, 2 exclusive
  };
  LockOutcome TryGrantAmongOthers(int64_t offset, int64_t length, LockMode need,
                                  LockMode take);
  void ReleaseAmongOthers(int64_t offset, int64_t length, LockMode need);
  // Whether one grant covers all of [offset, end) at least strength strong:
  // the usual case of a transfer inside a hold, decided without cutting.
  bool OneCovers(int64_t offset, int64_t end, int strength) const;
  // Calls visit(piece) for [offset, offset + length) cut where the strength
  // of the grants changes, in order, until visit returns false.
  template <typename Visit>
  void ForEachPiece(int64_t offset, int64_t length, Visit visit);

  PlatformFile* const file_;
  const bool writable_;
  int32_t recordSize_ = 0;
  std::vector<Grant> grants_;
  std::vector<int64_t> cuts_;  // ForEachPiece's scratch, kept for reuse
  RangeHold* holds_ = nullptr;  // the live holds, so that they learn of the end
};

// What a hold or a transfer asks for: the strength its bytes need, the mode
// it takes from the system when it must lock (a record read needs only a
// shared grant inside a hold, but locks exclusively on its own), and when
// its wait for another node gives up.
struct LockRequest {
  LockMode need = LockMode::kExclusive;
  LockMode take = LockMode::kExclusive;
  Deadline until = Deadline::OneBudget();
};

// The lock engine. Every transfer and every hold is one inline attempt and,
// when that does not settle it, one cold continuation:
//   - the attempt: a live grant covers the bytes (or nothing is locked at
//     all): move them; otherwise one try at a grant, then move and give it
//     back (a hold keeps it). It makes no status, no trace and no wait, and
//     says how it went in an Attempt;
//   - the continuation (ContinueLockJob): from that outcome, the wait by the
//     retry policy, the rounds without end of a wait as records wait, the
//     reopen of a record file between them, the hook's events, and the
//     report of what could not be done.
// Every try is counted where it is made, in LockGrants::TryGrant.
enum class Attempt : uint8_t {
  kDone,    // held, or moved whole (under a lock, or with none needed)
  kShort,   // a transfer moved short; its lock was given back
  kBusy,    // another open file holds part of the bytes; nothing changed
  kFailed,  // the bytes cannot be locked, or there is no open file; nothing changed
};

class DataFile;
class Stream;

// One transfer or hold as the continuation carries it on after its first
// attempt.
struct LockJob {
  // A hold keeps the grant it is given; a transfer moves its bytes under
  // the grant and gives it back.
  enum Kind : uint8_t { kHold, kTransfer } kind = kHold;
  // The open file's grants; null when there is no open file.
  LockGrants* grants = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
  LockRequest request;
  // Shared with the caller's other jobs, whose wait the hook then hears of
  // once; the caller ends it (EndWaitTrace). Null: the job's own, ended here.
  WaitTrace* trace = nullptr;
  // A transfer: count items of size bytes moved between buffer and the
  // stream at offset; items is how many moved whole.
  Stream* stream = nullptr;
  void* buffer = nullptr;
  size_t size = 0;
  size_t count = 0;
  size_t items = 0;
  bool write = false;
  // A record file's job: its object, named in the reports through
  // FatalError and, for a transfer while no hold is live, reopened between
  // rounds; record is the record moved (reports only), missingIsAnswer that
  // a record that is not there is answered NotFound without a report. Null
  // for a stream's job: nothing is reported or reopened.
  DataFile* file = nullptr;
  int32_t record = 0;
  bool missingIsAnswer = false;
};

// The continuation of a job whose first attempt came out as first (not
// kDone). Returns ok when the bytes are held (a hold: the caller keeps the
// grant job.grants gave) or moved whole; otherwise why not: Busy (another
// node kept them for the whole wait), NoLocking, EndOfFile (a transfer met
// the end of the file), NotFound (a record file closed, or with
// missingIsAnswer a record that is not there), Invalid (record below 1) or
// the stream's error. A record file's failure has been reported through
// FatalError (with missingIsAnswer, all but a missing record).
[[gnu::cold]] Status ContinueLockJob(LockJob& job, Attempt first);

// Keeps [offset, offset + length) of a file locked until it is released or
// destroyed. Acquiring waits until request.until (wait.h); outcome() tells
// how it went. When the file is closed first, the hold simply ends with it.
class RangeHold {
 public:
  RangeHold() = default;
  // Try, and Wait when that found the range busy. Nothing is locked, and the
  // outcome is kNotNeeded, while ShareLoaded is 0 or when length is not
  // above 0; a null grants gives kFailed. With trace, the hook hears of the
  // wait once for all the holds that share the trace (the caller ends it).
  RangeHold(LockGrants* grants, int64_t offset, int64_t length, LockRequest request,
            WaitTrace* trace = nullptr) {
    if (Try(grants, offset, length, request) == Attempt::kBusy)
      Wait(grants, request, trace);
  }
  // A hold is kept where it was made by its owner; moving it relinks it in
  // the file's list of holds.
  RangeHold(RangeHold&& other) noexcept;
  RangeHold& operator=(RangeHold&& other) noexcept;
  RangeHold(const RangeHold&) = delete;
  RangeHold& operator=(const RangeHold&) = delete;
  ~RangeHold() { Release(); }

  // The two phases of the constructor, for a hold made in place (a record
  // file's, whose wait reports through the file). Try is the engine's
  // attempt: ends any hold this one kept, then makes one try. kDone when
  // the range is held or needs no lock, kFailed as the constructor; on
  // kBusy nothing is held, and Wait goes on from there.
  [[gnu::always_inline]] Attempt Try(LockGrants* grants, int64_t offset, int64_t length,
                                     const LockRequest& request) {
    Release();
    offset_ = offset;
    length_ = length;
    need_ = request.need;
    if (grants == nullptr) {
      outcome_ = LockOutcome::kFailed;
      return Attempt::kFailed;
    }
    if (ShareLoaded == 0 || length <= 0) {
      outcome_ = LockOutcome::kNotNeeded;
      return Attempt::kDone;
    }
    outcome_ = grants->TryGrant(offset, length, request.need, request.take);
    if (outcome_ == LockOutcome::kLocked) {
      Link(grants);
      return Attempt::kDone;
    }
    return outcome_ == LockOutcome::kBusy ? Attempt::kBusy : Attempt::kFailed;
  }
  // After a Try that gave kBusy, with the same grants and request: the
  // engine's continuation, with file (when given) reporting a wait that
  // runs out (ContinueLockJob); outcome() then tells how it ended.
  // Otherwise does nothing.
  [[gnu::noinline, gnu::cold]] void Wait(LockGrants* grants, const LockRequest& request,
                                         WaitTrace* trace = nullptr,
                                         DataFile* file = nullptr);

  LockOutcome outcome() const { return outcome_; }
  // True when the range is held or needed no lock: the caller may go on.
  bool ok() const {
    return outcome_ == LockOutcome::kLocked || outcome_ == LockOutcome::kNotNeeded;
  }
  // Ends the hold; safe to call again, and after the file has been closed.
  void Release() {
    if (grants_ == nullptr) return;
    LockGrants* grants = grants_;
    Unlink();
    grants->Release(offset_, length_, need_);
  }

 private:
  friend class LockGrants;  // which ends the holds when the file is closed
  void Link(LockGrants* grants) {
    grants_ = grants;
    prev_ = nullptr;
    next_ = grants->holds_;
    if (next_ != nullptr) next_->prev_ = this;
    grants->holds_ = this;
  }
  void Unlink() {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      grants_->holds_ = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    grants_ = nullptr;
    prev_ = next_ = nullptr;
  }

  LockGrants* grants_ = nullptr;  // while the range is held
  RangeHold* prev_ = nullptr;     // the file's list of live holds
  RangeHold* next_ = nullptr;
  int64_t offset_ = 0;
  int64_t length_ = 0;
  LockMode need_ = LockMode::kExclusive;
  LockOutcome outcome_ = LockOutcome::kNotNeeded;
};

}  // namespace kovra
