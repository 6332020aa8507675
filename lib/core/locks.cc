/*
 * Works out which bytes need a system lock or unlock when grants on one open file overlap. The
 * header's inline paths settle a lone grant on a writable file; other cases come here, where
 * ForEachPiece cuts a range by the strongest grant over each byte. Acquiring locks the weaker
 * pieces and then records the grant, while releasing erases the grant first and then gives back
 * what the remaining ones don't need. WaitForGrant repeats the attempt while it comes out busy.
 */
#include "locks.h"

#include <algorithm>

namespace kovra {

int16_t ShareLoaded = 0;

namespace {

int Strength(LockMode mode) { return mode == LockMode::kShared ? 1 : 2; }
LockMode ModeOf(int strength) {
  return strength >= 2 ? LockMode::kExclusive : LockMode::kShared;
}

// Room for the grants of a hold, the transfer inside it and a few more
// nested ones before the store has to grow.
constexpr size_t kGrantsKept = 8;

}  // namespace

LockGrants::LockGrants(PlatformFile* file, bool writable)
    : file_(file), writable_(writable) {
  grants_.reserve(kGrantsKept);
  cuts_.reserve(2 * kGrantsKept + 2);
}

// Unlink moves holds_ on, which ends the loop, and clears the hold's grants_, so a later Release
// of that hold returns at once and never touches this object.
LockGrants::~LockGrants() {
  while (holds_ != nullptr) holds_->Unlink();
}

bool LockGrants::OneCovers(int64_t offset, int64_t end, int strength) const {
  for (const Grant& g : grants_) {
    if (g.offset <= offset && g.offset + g.length >= end && Strength(g.mode) >= strength)
      return true;
  }
  return false;
}

// With a shared grant on [0, 100) and an exclusive one on [40, 60), the range [20, 80) is cut at
// 20, 40, 60 and 80 and visited as strengths 1, 2, 1. visit must not change grants_ or start
// another ForEachPiece, since both would disturb the walk and cuts_ is shared.
template <typename Visit>
void LockGrants::ForEachPiece(int64_t offset, int64_t length, Visit visit) {
  // Few grants are ever live at once (a hold and the transfer inside it), so
  // cutting at every grant boundary is cheap.
  const int64_t end = offset + length;
  cuts_.clear();
  cuts_.push_back(offset);
  cuts_.push_back(end);
  for (const Grant& g : grants_) {
    const int64_t gEnd = g.offset + g.length;
    if (g.offset > offset && g.offset < end) cuts_.push_back(g.offset);
    if (gEnd > offset && gEnd < end) cuts_.push_back(gEnd);
  }
  std::sort(cuts_.begin(), cuts_.end());
  cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
  // Strength -1 equals no real strength, so the first cut always opens a new piece and this
  // placeholder is never visited.
  Piece piece{offset, 0, -1};
  for (size_t i = 0; i + 1 < cuts_.size(); ++i) {
    int strength = 0;
    for (const Grant& g : grants_) {
      if (g.offset <= cuts_[i] && g.offset + g.length >= cuts_[i + 1]) {
        strength = std::max(strength, Strength(g.mode));
      }
    }
    if (strength == piece.strength) {
      piece.length += cuts_[i + 1] - cuts_[i];
      continue;
    }
    if (piece.strength >= 0 && !visit(piece)) return;
    piece = {cuts_[i], cuts_[i + 1] - cuts_[i], strength};
  }
  if (piece.strength >= 0) (void)visit(piece);
}

LockOutcome LockGrants::TryGrantAmongOthers(int64_t offset, int64_t length,
                                            LockMode need, LockMode take) {
  // Lowering need as well lets a shared grant satisfy an exclusive request on a read-only file.
  if (!writable_) need = take = LockMode::kShared;
  take = ModeOf(std::max(Strength(take), Strength(need)));
  if (grants_.empty()) {
    const LockOutcome outcome = file_->TryLock(offset, length, take);
    if (outcome == LockOutcome::kLocked) grants_.push_back({offset, length, take});
    return outcome;
  }
  const int needed = Strength(need);
  bool covered = OneCovers(offset, offset + length, needed);
  if (!covered) {
    covered = true;
    ForEachPiece(offset, length, [&](const Piece& p) {
      covered = p.strength >= needed;
      return covered;
    });
  }
  if (!covered) {
    // Lock only what is held less strongly than take: locking over a
    // stronger hold of ours would weaken it.
    const int taken = Strength(take);
    LockOutcome outcome = LockOutcome::kLocked;
    int64_t failedAt = 0;
    // grants_ stays unchanged until the attempt has succeeded, so the undo walk below meets the
    // same pieces with their earlier strengths.
    ForEachPiece(offset, length, [&](const Piece& p) {
      if (p.strength >= taken) return true;
      outcome = file_->TryLock(p.offset, p.length, take);
      failedAt = p.offset;
      return outcome == LockOutcome::kLocked;
    });
    if (outcome != LockOutcome::kLocked) {
      // Give back what this attempt took, piece by piece as it was before.
      ForEachPiece(offset, length, [&](const Piece& p) {
        if (p.offset >= failedAt) return false;
        if (p.strength == 0) {
          file_->Unlock(p.offset, p.length);
        } else if (p.strength < taken) {
          (void)file_->TryLock(p.offset, p.length, LockMode::kShared);
        }
        return true;
      });
      return outcome;
    }
  }
  // When the range was already covered, nothing was locked in take mode, so only need is recorded;
  // recording an exclusive take would claim a lock the system may not hold.
  grants_.push_back({offset, length, covered ? need : take});
  return LockOutcome::kLocked;
}

void LockGrants::ReleaseAmongOthers(int64_t offset, int64_t length, LockMode need) {
  if (!writable_) need = LockMode::kShared;
  LockMode released = need;
  bool found = false;
  // Newest first. The grant may be stronger than need, because TryGrant records take when it had
  // to lock.
  for (size_t i = grants_.size(); i-- > 0;) {
    const Grant& g = grants_[i];
    if (g.offset == offset && g.length == length &&
        (g.mode == need || Strength(g.mode) > Strength(need))) {
      released = g.mode;
      grants_.erase(grants_.begin() + long(i));
      found = true;
      break;
    }
  }
  if (!found) return;
  if (grants_.empty()) {
    file_->Unlock(offset, length);
    return;
  }
  // A grant that covers the bytes at least as strongly keeps them as they are.
  if (OneCovers(offset, offset + length, Strength(released))) return;
  // The released grant is already gone from grants_. Releasing an exclusive [0, 100) while a
  // shared [0, 10) remains turns bytes 0 to 9 back to shared and unlocks 10 to 99.
  ForEachPiece(offset, length, [&](const Piece& p) {
    if (p.strength == 0) {
      file_->Unlock(p.offset, p.length);
    } else if (p.strength == 1 && released == LockMode::kExclusive) {
      (void)file_->TryLock(p.offset, p.length, LockMode::kShared);
    }
    return true;
  });
}

LockOutcome locks_internal::WaitForGrant(LockGrants& grants, int64_t offset,
                                         int64_t length, const LockRequest& request,
                                         WaitTrace* trace) {
  WaitEvent event;
  event.isRange = true;
  event.file = grants.File();
  event.path = event.file->HostPath();
  event.offset = offset;
  event.length = length;
  event.mode = request.take;
  event.recordSize = grants.RecordSize();
  Waiter waiter(std::move(event), trace, request.until);
  // Counts the caller's first busy attempt, which GrantFrom leaves uncounted on this path.
  CountLockAttempt(true);
  LockOutcome outcome = LockOutcome::kBusy;
  while (outcome == LockOutcome::kBusy && waiter.Pause()) {
    for (int burst = waiter.TriesAfterPause(); burst > 0; --burst) {
      outcome = grants.TryGrant(offset, length, request.need, request.take);
      CountLockAttempt(outcome == LockOutcome::kBusy);
      if (outcome != LockOutcome::kBusy) break;
    }
  }
  if (outcome == LockOutcome::kLocked) waiter.Succeeded();
  return outcome;
}

RangeHold::RangeHold(RangeHold&& other) noexcept { *this = std::move(other); }

RangeHold& RangeHold::operator=(RangeHold&& other) noexcept {
  if (this == &other) return *this;
  // Must run before the fields are overwritten, since it gives back the grant by this hold's own
  // offset, length and need.
  Release();
  offset_ = other.offset_;
  length_ = other.length_;
  need_ = other.need_;
  outcome_ = other.outcome_;
  // Only the list entry changes hands; the grant stays in grants_ and the bytes stay locked
  // throughout.
  if (LockGrants* grants = other.grants_) {
    // This hold takes the other's place in the file's list.
    other.Unlink();
    Link(grants);
  }
  other.outcome_ = LockOutcome::kNotNeeded;
  return *this;
}

}  // namespace kovra
