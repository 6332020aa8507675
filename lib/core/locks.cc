#include "locks.h"

#include <algorithm>

namespace kovra {

int16_t ShareLoaded = 0;

namespace {

int Strength(LockMode mode) { return mode == LockMode::kShared ? 1 : 2; }
LockMode ModeOf(int strength) {
  return strength >= 2 ? LockMode::kExclusive : LockMode::kShared;
}

}  // namespace

LockGrants::LockGrants(PlatformFile* file, bool writable)
    : file_(file), writable_(writable), self_(std::make_shared<LockGrants*>(this)) {}

LockGrants::~LockGrants() = default;

std::vector<LockGrants::Piece> LockGrants::Pieces(int64_t offset, int64_t length) const {
  // Few grants are ever live at once (a hold and the transfer inside it), so
  // cutting at every grant boundary is cheap.
  const int64_t end = offset + length;
  std::vector<int64_t> cuts = {offset, end};
  for (const Grant& g : grants_) {
    const int64_t gEnd = g.offset + g.length;
    if (g.offset > offset && g.offset < end) cuts.push_back(g.offset);
    if (gEnd > offset && gEnd < end) cuts.push_back(gEnd);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<Piece> pieces;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    int strength = 0;
    for (const Grant& g : grants_) {
      if (g.offset <= cuts[i] && g.offset + g.length >= cuts[i + 1]) {
        strength = std::max(strength, Strength(g.mode));
      }
    }
    if (!pieces.empty() && pieces.back().strength == strength) {
      pieces.back().length += cuts[i + 1] - cuts[i];
    } else {
      pieces.push_back({cuts[i], cuts[i + 1] - cuts[i], strength});
    }
  }
  return pieces;
}

LockOutcome LockGrants::TryGrant(int64_t offset, int64_t length, LockMode need,
                                 LockMode take) {
  if (!writable_) need = take = LockMode::kShared;
  take = ModeOf(std::max(Strength(take), Strength(need)));
  if (grants_.empty()) {
    const LockOutcome outcome = file_->TryLock(offset, length, take);
    if (outcome == LockOutcome::kLocked) grants_.push_back({offset, length, take});
    return outcome;
  }
  const std::vector<Piece> pieces = Pieces(offset, length);
  const bool covered = std::all_of(pieces.begin(), pieces.end(), [&](const Piece& p) {
    return p.strength >= Strength(need);
  });
  if (!covered) {
    // Lock only what is held less strongly than take: locking over a
    // stronger hold of ours would weaken it.
    std::vector<Piece> done;
    for (const Piece& p : pieces) {
      if (p.strength >= Strength(take)) continue;
      const LockOutcome outcome = file_->TryLock(p.offset, p.length, take);
      if (outcome != LockOutcome::kLocked) {
        for (const Piece& d : done) {
          if (d.strength == 0) {
            file_->Unlock(d.offset, d.length);
          } else {
            (void)file_->TryLock(d.offset, d.length, LockMode::kShared);
          }
        }
        return outcome;
      }
      done.push_back(p);
    }
  }
  grants_.push_back({offset, length, covered ? need : take});
  return LockOutcome::kLocked;
}

void LockGrants::Release(int64_t offset, int64_t length, LockMode need) {
  if (!writable_) need = LockMode::kShared;
  LockMode released = need;
  bool found = false;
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
  for (const Piece& p : Pieces(offset, length)) {
    if (p.strength == 0) {
      file_->Unlock(p.offset, p.length);
    } else if (p.strength == 1 && released == LockMode::kExclusive) {
      (void)file_->TryLock(p.offset, p.length, LockMode::kShared);
    }
  }
}

RangeHold::RangeHold(LockGrants* grants, int64_t offset, int64_t length,
                     LockRequest request, WaitTrace* trace)
    : offset_(offset), length_(length), need_(request.need) {
  if (grants == nullptr) {
    outcome_ = LockOutcome::kFailed;
    return;
  }
  if (ShareLoaded == 0 || length <= 0) {
    outcome_ = LockOutcome::kNotNeeded;
    return;
  }
  LockOutcome outcome = grants->TryGrant(offset, length, request.need, request.take);
  if (outcome == LockOutcome::kBusy) {
    WaitEvent event;
    event.isRange = true;
    event.file = grants->File();
    event.path = event.file->HostPath();
    event.offset = offset;
    event.length = length;
    event.mode = request.take;
    event.recordSize = grants->RecordSize();
    Waiter waiter(std::move(event), trace);
    CountLockAttempt(true);
    while (outcome == LockOutcome::kBusy && waiter.Pause()) {
      outcome = grants->TryGrant(offset, length, request.need, request.take);
      CountLockAttempt(outcome == LockOutcome::kBusy);
    }
    if (outcome == LockOutcome::kLocked) waiter.Succeeded();
  } else {
    CountLockAttempt(false);
  }
  outcome_ = outcome;
  if (outcome == LockOutcome::kLocked) grants_ = grants->Token();
}

RangeHold::RangeHold(RangeHold&& other) noexcept { *this = std::move(other); }

RangeHold& RangeHold::operator=(RangeHold&& other) noexcept {
  if (this == &other) return *this;
  Release();
  grants_ = std::move(other.grants_);
  offset_ = other.offset_;
  length_ = other.length_;
  need_ = other.need_;
  outcome_ = other.outcome_;
  other.grants_.reset();
  other.outcome_ = LockOutcome::kNotNeeded;
  return *this;
}

void RangeHold::Release() {
  if (std::shared_ptr<LockGrants*> grants = grants_.lock()) {
    (*grants)->Release(offset_, length_, need_);
  }
  grants_.reset();
}

}  // namespace kovra
