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

#include "platform.h"
#include "wait.h"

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
  // kFailed nothing changed.
  LockOutcome TryGrant(int64_t offset, int64_t length, LockMode need, LockMode take) {
    // The usual case, a transfer or a hold with no other grant live, asks
    // the system once without cutting anything.
    if (!grants_.empty() || !writable_) return TryGrantAmongOthers(offset, length, need, take);
    if (need == LockMode::kExclusive) take = LockMode::kExclusive;
    const LockOutcome outcome = file_->TryLock(offset, length, take);
    if (outcome == LockOutcome::kLocked) grants_.push_back({offset, length, take});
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

// What a hold asks for: the strength its transfers need, the mode it takes
// from the system when it must lock (a record read needs only a shared grant
// inside a hold, but locks exclusively on its own), and when its wait for
// another node gives up.
struct LockRequest {
  LockMode need = LockMode::kExclusive;
  LockMode take = LockMode::kExclusive;
  Deadline until = Deadline::OneBudget();
};

namespace locks_internal {
// The wait of AcquireGrant after its first attempt found the range busy.
LockOutcome WaitForGrant(LockGrants& grants, int64_t offset, int64_t length,
                         const LockRequest& request, WaitTrace* trace);
}  // namespace locks_internal

// AcquireGrant from its first attempt, which came out as first: the wait
// when that found the range busy, else the attempt counted and its outcome.
inline LockOutcome GrantFrom(LockOutcome first, LockGrants& grants, int64_t offset,
                             int64_t length, const LockRequest& request, WaitTrace* trace) {
  if (first == LockOutcome::kBusy) {
    return locks_internal::WaitForGrant(grants, offset, length, request, trace);
  }
  CountLockAttempt(false);
  return first;
}

// A grant of [offset, offset + length) by request, waited for by the retry
// policy until request.until while another open file holds part of it;
// every attempt is counted (GetLockStatistics). kLocked, kBusy (the wait ran
// out) or kFailed; the caller gives a kLocked grant back with Release.
// REQUIRES: ShareLoaded is not 0 and length is above 0.
inline LockOutcome AcquireGrant(LockGrants& grants, int64_t offset, int64_t length,
                                const LockRequest& request, WaitTrace* trace) {
  return GrantFrom(grants.TryGrant(offset, length, request.need, request.take), grants,
                   offset, length, request, trace);
}

// Keeps [offset, offset + length) of a file locked until it is released or
// destroyed. Acquiring waits until request.until (wait.h); outcome() tells
// how it went. When the file is closed first, the hold simply ends with it.
class RangeHold {
 public:
  RangeHold() = default;
  // Nothing is locked, and the outcome is kNotNeeded, while ShareLoaded is 0
  // or when length is not above 0; a null grants gives kFailed. With trace,
  // the hook hears of the wait once for all the holds that share the trace.
  RangeHold(LockGrants* grants, int64_t offset, int64_t length, LockRequest request,
            WaitTrace* trace = nullptr)
      : RangeHold(FirstAttemptOnly{}, grants, offset, length, request) {
    if (outcome_ == LockOutcome::kBusy) WaitFromBusy(grants, request, trace);
  }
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
  // Ends the hold; safe to call again, and after the file has been closed.
  void Release() {
    if (grants_ == nullptr) return;
    LockGrants* grants = grants_;
    Unlink();
    grants->Release(offset_, length_, need_);
  }

 private:
  friend class LockGrants;
  friend class DataFile;
  // The first attempt of the constructor above and nothing more: kBusy
  // leaves nothing held and nothing counted, for the caller to go on with
  // WaitFromBusy (a hold whose wait is traced by rounds of its own).
  struct FirstAttemptOnly {};
  RangeHold(FirstAttemptOnly, LockGrants* grants, int64_t offset, int64_t length,
            const LockRequest& request)
      : offset_(offset), length_(length), need_(request.need) {
    if (grants == nullptr) {
      outcome_ = LockOutcome::kFailed;
    } else if (ShareLoaded != 0 && length > 0) {
      outcome_ = grants->TryGrant(offset, length, request.need, request.take);
      if (outcome_ == LockOutcome::kBusy) return;
      outcome_ = GrantFrom(outcome_, *grants, offset, length, request, nullptr);
      if (outcome_ == LockOutcome::kLocked) Link(grants);
    }
  }
  // After a first attempt that found the range busy: the wait of
  // AcquireGrant from there, on the same grants.
  void WaitFromBusy(LockGrants* grants, const LockRequest& request, WaitTrace* trace) {
    outcome_ = GrantFrom(LockOutcome::kBusy, *grants, offset_, length_, request, trace);
    if (outcome_ == LockOutcome::kLocked) Link(grants);
  }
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
