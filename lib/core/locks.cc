#include "kovra/core/locks.h"

#include <algorithm>
#include <string>

#include "kovra/core/data_file.h"
#include "kovra/core/fatal.h"
#include "kovra/core/share.h"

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

namespace {

Attempt AttemptOf(LockOutcome outcome) {
  if (outcome == LockOutcome::kLocked) return Attempt::kDone;
  return outcome == LockOutcome::kBusy ? Attempt::kBusy : Attempt::kFailed;
}

// The job's attempt again, at the start of a round after one that ran out.
Attempt Reattempt(LockJob& job) {
  if (job.kind == LockJob::kTransfer) {
    return AttemptTransfer(*job.stream, job.offset, job.length, job.buffer, job.size,
                           job.count, job.write, &job.items);
  }
  return AttemptOf(
      job.grants->TryGrant(job.offset, job.length, job.request.need, job.request.take));
}

// One round of the retry policy after a try that found the bytes busy: the
// polling until the round's deadline, then, once granted, the transfer's
// move and the grant given back (a hold keeps it).
Attempt WaitRound(LockJob& job, WaitTrace* trace) {
  LockGrants& grants = *job.grants;
  WaitEvent event;
  event.isRange = true;
  event.file = grants.File();
  event.path = event.file->HostPath();
  event.offset = job.offset;
  event.length = job.length;
  event.mode = job.request.take;
  event.recordSize = grants.RecordSize();
  Waiter waiter(std::move(event), trace, job.request.until);
  LockOutcome outcome = LockOutcome::kBusy;
  while (outcome == LockOutcome::kBusy && waiter.Pause()) {
    for (int burst = waiter.TriesAfterPause(); burst > 0; --burst) {
      outcome =
          grants.TryGrant(job.offset, job.length, job.request.need, job.request.take);
      if (outcome != LockOutcome::kBusy) break;
    }
  }
  if (outcome != LockOutcome::kLocked || job.kind == LockJob::kHold)
    return AttemptOf(outcome);
  const bool moved = MoveItems(*job.stream, job.offset, job.buffer, job.size, job.count,
                               job.write, &job.items);
  grants.Release(job.offset, job.length, job.request.need);
  return moved ? Attempt::kDone : Attempt::kShort;
}

// Why a transfer moved short: the stream's error, or the end of the file.
Status ShortMove(const LockJob& job) {
  if (job.stream->Error()) return job.stream->LastStatus();
  return Status::EndOfFile(job.grants->File()->HostPath() +
                           ": ends before the bytes asked for");
}

// The record file's object opened again on its stored path; the job then
// goes on with the new stream (none when the open failed).
void Reopen(LockJob& job) {
  DataFile& file = *job.file;
  file.Open(file.path);
  job.stream = file.isOpen ? file.stream : nullptr;
  job.grants = file.isOpen ? &file.stream->Locks() : nullptr;
}

}  // namespace

Status ContinueLockJob(LockJob& job, Attempt first) {
  // The job's own trace spans all its rounds, and all its reopens: a wait's
  // event keeps the open file only while the hook hears it begin.
  WaitTrace own;
  WaitTrace* const trace = job.trace != nullptr ? job.trace : &own;
  const auto finish = [&](Status status) {
    if (trace == &own) {
      const bool gaveUp = status.IsBusy() || (!status.ok() && job.grants == nullptr);
      EndWaitTrace(&own, gaveUp ? WaitEvent::kGiveUp : WaitEvent::kEnd);
    }
    return status;
  };
  DataFile* const file = job.file;
  const bool transfer = job.kind == LockJob::kTransfer;
  const char* const verb = job.write ? "write" : "read";
  bool reopened = false;
  Attempt a = first;
  for (;;) {
    // What no round mends.
    if (job.grants == nullptr) {
      return finish(file != nullptr ? Status::NotFound("file not open")
                                    : Status::NoLocking("no stream"));
    }
    if (transfer && file != nullptr && job.record < 1) {
      if (job.missingIsAnswer)
        return finish(Status::NotFound("records are numbered from 1"));
      FatalError("Unable to %s record %ld of %s: records are numbered from 1\n", verb,
                 long(job.record), file->path);
      return finish(Status::Invalid("records are numbered from 1"));
    }
    if (a == Attempt::kBusy) a = WaitRound(job, trace);
    switch (a) {
      case Attempt::kDone:
        return finish(Status::Ok());
      case Attempt::kShort: {
        Status why = ShortMove(job);
        if (file == nullptr) return finish(std::move(why));
        if (why.IsEndOfFile()) {
          if (job.missingIsAnswer) return finish(Status::NotFound(why.message()));
          FatalError("Unable to read record %ld of %s: the file ends before it\n",
                     long(job.record), file->path);
          return finish(std::move(why));
        }
        // A failed transfer may be the open file's: one reopen, unless that
        // would end a hold of the caller's.
        if (!reopened && !job.grants->Any()) {
          reopened = true;
          Reopen(job);
          if (job.grants != nullptr) a = Reattempt(job);
          continue;
        }
        ReportFatal(why, "Unable to %s record %ld of %s: %s\n", verb, long(job.record),
                    file->path, why.message().c_str());
        return finish(std::move(why));
      }
      case Attempt::kBusy:
        if (job.request.until.WithoutEnd()) {
          // Another node keeps the bytes: round after round, as long as it
          // takes. A transfer reopens the file between rounds, but not over
          // a hold of the caller's, which the reopen would end.
          if (transfer && file != nullptr && !job.grants->Any()) Reopen(job);
          if (job.grants != nullptr) a = Reattempt(job);
          continue;
        }
        if (file != nullptr && job.request.until.ReportsTimeout()) {
          EndWaitTrace(trace == &own ? &own : nullptr, WaitEvent::kGiveUp);
          if (transfer) {
            FatalError("Unable to %s record %ld of %s: another program kept it locked\n",
                       verb, long(job.record), file->path);
          } else {
            const std::string range =
                DescribeRange(job.offset, job.length, job.grants->RecordSize());
            FatalError("Unable to lock %s of %s: another program kept it locked\n",
                       range.c_str(), file->path);
          }
        }
        return finish(
            Status::Busy(job.grants->File()->HostPath() + ": locked by another program"));
      case Attempt::kFailed:
        if (transfer && file != nullptr) {
          FatalError("Unable to %s record %ld of %s: the record cannot be locked\n", verb,
                     long(job.record), file->path);
        }
        return finish(
            Status::NoLocking(job.grants->File()->HostPath() + ": cannot be locked"));
    }
  }
}

void RangeHold::Wait(LockGrants* grants, const LockRequest& request, WaitTrace* trace,
                     DataFile* file) {
  if (outcome_ != LockOutcome::kBusy || grants_ != nullptr || grants == nullptr) return;
  LockJob job;
  job.grants = grants;
  job.offset = offset_;
  job.length = length_;
  job.request = request;
  job.trace = trace;
  job.file = file;
  const Status status = ContinueLockJob(job, Attempt::kBusy);
  if (status.ok()) {
    outcome_ = LockOutcome::kLocked;
    Link(job.grants);
  } else {
    outcome_ = status.IsBusy() ? LockOutcome::kBusy : LockOutcome::kFailed;
  }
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
