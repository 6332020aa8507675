#include "data_file.h"

#include <climits>
#include <cstring>
#include <string>

#include "ascii.h"
#include "fatal.h"

namespace kovra {

bool BuildPath(char* out, const char* dir, const char* name, size_t outSize) {
  if (MakePath(out, outSize, dir, name) != nullptr) return true;
  std::string joined(std::strlen(dir) + std::strlen(name) + 2, '\0');
  MakePath(joined.data(), dir, name);
  FatalError("Path longer than %d characters: %s\n", int(outSize) - 1, joined.c_str());
  return false;
}

Stream* OpenOrCreate(const char* path) {
  Status why;
  Stream* stream = ShareOpen(path, "r+b", ShareMode::kDenyNone, &why);
  // Only a missing file is created: any other failure of the first open
  // (an ambiguous name, a refused permission) would meet the create as well.
  if (stream == nullptr && why.IsNotFound()) {
    stream = ShareOpen(path, kCreateMode, ShareMode::kDenyNone, &why);
  }
  if (stream == nullptr) ReportFatal(why, "Unable to open: %s", path);
  return stream;
}

DataFile::~DataFile() { Close(); }

void DataFile::Open(const char* newPath) {
  if (isOpen) Close();
  const size_t length = std::strlen(newPath);
  if (length > size_t(kMaxPath)) {
    stream = nullptr;
    FatalError("Path longer than %d characters: %s\n", kMaxPath, newPath);
    return;
  }
  // newPath may be the path field itself (the reopen inside Read and Write).
  std::memmove(path, newPath, length + 1);
  for (char* p = path; *p; ++p) *p = AsciiUpper(*p);

  stream = OpenOrCreate(path);
  if (stream == nullptr) return;
  stream->Locks().SetRecordSize(recordSize_);
  stream->SetCloser([](void* self) { static_cast<DataFile*>(self)->Close(); }, this);
  isOpen = 1;
}

void DataFile::Close() {
  if (!isOpen) return;
  CloseStream(stream);
  stream = nullptr;
  isOpen = 0;
}

int32_t DataFile::Count() {
  if (!isOpen) return 0;
  const int64_t length = FileLength64(stream);
  if (length <= 0) return 0;
  const int64_t records = length / recordSize_;
  return records > INT32_MAX ? INT32_MAX : int32_t(records);
}

void DataFile::OpenIn(const char* dir, const char* name) {
  char joined[kMaxPath + 1];
  if (BuildPath(joined, dir, name)) Open(joined);
}

inline bool DataFile::MoveRecord(int64_t offset, uint8_t* target, bool write) {
  Stream& s = *stream;
  (void)s.Seek(offset, kSeekSet);
  s.ClearError();
  const size_t size = size_t(recordSize_);
  return (write ? s.Write(target, size, 1) : s.Read(target, size, 1)) == 1;
}

bool DataFile::Pass(int32_t n, uint8_t* target, bool write, WaitTrace* trace,
                    Status* why) {
  // A live grant that covers the record (a hold of the caller's) makes the
  // lock needless; otherwise the record is locked for this transfer alone,
  // which nothing can end early, so its grant needs no RangeHold.
  const int64_t offset = int64_t(n - 1) * recordSize_;
  LockGrants& locks = stream->Locks();
  const LockMode need = write ? LockMode::kExclusive : LockMode::kShared;
  LockOutcome first = LockOutcome::kNotNeeded;
  if (ShareLoaded != 0 && !locks.Covers(offset, recordSize_, need)) {
    first = locks.TryGrant(offset, recordSize_, need, locks.StrongestMode());
  }
  return PassFrom(n, target, write, first, trace, why);
}

bool DataFile::PassFrom(int32_t n, uint8_t* target, bool write, LockOutcome first,
                        WaitTrace* trace, Status* why) {
  const int64_t offset = int64_t(n - 1) * recordSize_;
  LockGrants& locks = stream->Locks();
  const LockMode need = write ? LockMode::kExclusive : LockMode::kShared;
  LockOutcome outcome = first;
  if (outcome != LockOutcome::kNotNeeded) {
    outcome = GrantFrom(outcome, locks, offset, recordSize_, {need, locks.StrongestMode()},
                        trace);
  }
  if (outcome != LockOutcome::kLocked && outcome != LockOutcome::kNotNeeded) {
    *why = NotLocked(outcome);
    return false;
  }
  const bool moved = MoveRecord(offset, target, write);
  if (outcome == LockOutcome::kLocked) locks.Release(offset, recordSize_, need);
  if (moved) return true;
  *why = ShortTransfer();
  return false;
}

inline DataFile::Handled DataFile::TransferAlone(int32_t n, uint8_t* target, bool write,
                                                 bool missingIsAnswer) {
  if (!isOpen || n < 1 || ShareLoaded == 0 || stream->Locks().Any()) {
    return Handled::kNotTried;
  }
  // Pass and TransferRecord as they go when nothing is in the way, without
  // the wait's trace and the status that only a wait or a failure uses.
  const int64_t offset = int64_t(n - 1) * recordSize_;
  LockGrants& locks = stream->Locks();
  const LockMode need = write ? LockMode::kExclusive : LockMode::kShared;
  const LockOutcome first = locks.TryGrant(offset, recordSize_, need, locks.StrongestMode());
  if (first != LockOutcome::kLocked) [[unlikely]] {
    return AloneAfterFirstAttempt(n, target, write, missingIsAnswer, first)
               ? Handled::kDone
               : Handled::kFailed;
  }
  CountLockAttempt(false);
  const bool moved = MoveRecord(offset, target, write);
  locks.Release(offset, recordSize_, need);
  if (moved) [[likely]] return Handled::kDone;
  return AfterShortMove(n, target, write, missingIsAnswer) ? Handled::kDone
                                                           : Handled::kFailed;
}

bool DataFile::AloneAfterFirstAttempt(int32_t n, uint8_t* target, bool write,
                                      bool missingIsAnswer, LockOutcome first) {
  WaitTrace trace;
  Status t;
  if (PassFrom(n, target, write, first, &trace, &t)) {
    EndWaitTrace(&trace, WaitEvent::kEnd);
    return true;
  }
  return RetryTransfer(n, target, write, missingIsAnswer, &trace, std::move(t)).ok();
}

bool DataFile::AfterShortMove(int32_t n, uint8_t* target, bool write,
                              bool missingIsAnswer) {
  WaitTrace trace;  // no wait began
  return RetryTransfer(n, target, write, missingIsAnswer, &trace, ShortTransfer()).ok();
}

Status DataFile::NotLocked(LockOutcome outcome) const {
  if (outcome == LockOutcome::kBusy) {
    return Status::Busy(stream->File().HostPath() + ": locked by another program");
  }
  return Status::NoLocking(stream->File().HostPath() + ": cannot be locked");
}

Status DataFile::ShortTransfer() const {
  if (stream->Error()) return stream->LastStatus();
  return Status::EndOfFile(stream->File().HostPath() + ": ends before the bytes asked for");
}

Status DataFile::TransferRecord(int32_t n, uint8_t* target, bool write,
                                bool missingIsAnswer) {
  // A wait's event keeps the open file only while the hook hears it begin
  // (Waiter::Pause), so the reopens below leave the trace nothing to mend.
  WaitTrace trace;
  Status t;
  if (isOpen && n >= 1 && Pass(n, target, write, &trace, &t)) {
    EndWaitTrace(&trace, WaitEvent::kEnd);
    return Status::Ok();
  }
  return RetryTransfer(n, target, write, missingIsAnswer, &trace, std::move(t));
}

Status DataFile::RetryTransfer(int32_t n, uint8_t* target, bool write,
                               bool missingIsAnswer, WaitTrace* trace, Status t) {
  const char* verb = write ? "write" : "read";
  bool reopened = false;
  // t is the outcome of the pass just made, when the object was open and n
  // a record number; each turn judges it, then makes the next pass.
  for (;;) {
    if (!isOpen) {
      EndWaitTrace(trace, WaitEvent::kGiveUp);
      return Status::NotFound("file not open");
    }
    if (n < 1) {
      const Status why = Status::Invalid("records are numbered from 1");
      if (!missingIsAnswer) {
        FatalError("Unable to %s record %ld of %s: records are numbered from 1\n", verb,
                   long(n), path);
      }
      return missingIsAnswer ? Status::NotFound(why.message()) : why;
    }
    if (t.ok()) {
      EndWaitTrace(trace, WaitEvent::kEnd);
      return Status::Ok();
    }
    if (t.IsEndOfFile()) {
      if (missingIsAnswer) return Status::NotFound(t.message());
      FatalError("Unable to read record %ld of %s: the file ends before it\n", long(n),
                 path);
      return t;
    }
    if (t.IsBusy()) {
      if (GetRetryPolicy().retryRecordsWithoutEnd) {
        // Another node holds the record: wait on, as long as it takes. The
        // reopen would drop a hold of ours, so with one live just try again.
        if (!stream->Locks().Any()) Open(path);
      } else {
        EndWaitTrace(trace, WaitEvent::kGiveUp);
        FatalError("Unable to %s record %ld of %s: another program kept it locked\n",
                   verb, long(n), path);
        return t;
      }
    } else if (t.IsNoLocking()) {
      FatalError("Unable to %s record %ld of %s: the record cannot be locked\n", verb,
                 long(n), path);
      return t;
    } else if (!reopened && !stream->Locks().Any()) {
      reopened = true;
      Open(path);
    } else {
      ReportFatal(t, "Unable to %s record %ld of %s: %s\n", verb, long(n), path,
                  t.message().c_str());
      return t;
    }
    if (isOpen && n >= 1) {
      t = Status::Ok();
      (void)Pass(n, target, write, trace, &t);
    }
  }
}

inline DataFile::Handled DataFile::TransferCovered(int32_t n, uint8_t* target, bool write,
                                            bool missingIsAnswer) {
  if (!isOpen || n < 1) return Handled::kNotTried;
  const int64_t offset = int64_t(n - 1) * recordSize_;
  if (!stream->Locks().Covers(offset, recordSize_,
                              write ? LockMode::kExclusive : LockMode::kShared)) {
    return Handled::kNotTried;
  }
  // The pass as Pass makes it under a covering grant, with no wait to trace.
  if (MoveRecord(offset, target, write)) [[likely]] return Handled::kDone;
  return AfterShortMove(n, target, write, missingIsAnswer) ? Handled::kDone
                                                           : Handled::kFailed;
}

void DataFile::Read(int32_t n) {
  if (TransferAlone(n, buffer_, false, false) != Handled::kNotTried) return;
  if (Held() && TransferCovered(n, buffer_, false, false) != Handled::kNotTried) return;
  (void)TransferRecord(n, buffer_, false, false);
}

void DataFile::Write(int32_t n) {
  if (TransferAlone(n, buffer_, true, false) != Handled::kNotTried) return;
  if (Held() && TransferCovered(n, buffer_, true, false) != Handled::kNotTried) return;
  (void)TransferRecord(n, buffer_, true, false);
}

namespace {

// ReadIfPresent reads into a copy so that a record that turns out to be
// missing leaves the buffer as it was. Small records get a small copy, so
// that the read's frames stay on the stack lines a write's use.
constexpr int32_t kSmallRecord = 256;

}  // namespace

bool DataFile::ReadIfPresent(int32_t n) {
  if (recordSize_ > kSmallRecord) return ReadLargeIfPresent(n);
  uint8_t copy[kSmallRecord];
  Handled done = TransferAlone(n, copy, false, true);
  if (done == Handled::kNotTried && Held()) done = TransferCovered(n, copy, false, true);
  if (done == Handled::kFailed) return false;
  if (done == Handled::kNotTried && !TransferRecord(n, copy, false, true).ok()) {
    return false;
  }
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

bool DataFile::ReadLargeIfPresent(int32_t n) {
  // No record of the installation exceeds kMaxRecordSize.
  uint8_t copy[kMaxRecordSize];
  if (!TransferRecord(n, copy, false, true).ok()) return false;
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

RangeHold DataFile::HoldBytes(int64_t offset, int64_t length, LockMode mode,
                              Deadline until) {
  // One named hold for every way out, so that it is made in place and never
  // moved (a move relinks it in the file's list of holds). Most holds are
  // granted at the first attempt; the wait, with its trace, is kept aside.
  const bool usable = isOpen && offset >= 0 && length >= 1;
  RangeHold hold(RangeHold::FirstAttemptOnly{}, usable ? &stream->Locks() : nullptr, offset,
                 length, {mode, mode, until});
  if (hold.outcome() == LockOutcome::kBusy) [[unlikely]] {
    HoldAfterBusy(&hold, offset, length, mode, until);
  }
  return hold;
}

void DataFile::HoldAfterBusy(RangeHold* hold, int64_t offset, int64_t length, LockMode mode,
                             Deadline until) {
  WaitTrace trace;
  const LockRequest request{mode, mode, until};
  hold->WaitFromBusy(&stream->Locks(), request, &trace);
  while (hold->outcome() == LockOutcome::kBusy && until.WithoutEnd()) {
    *hold = RangeHold(&stream->Locks(), offset, length, request, &trace);
  }
  if (hold->outcome() != LockOutcome::kBusy) {
    EndWaitTrace(&trace, WaitEvent::kEnd);
    return;
  }
  EndWaitTrace(&trace, WaitEvent::kGiveUp);
  if (until.ReportsTimeout()) {
    const std::string range = DescribeRange(offset, length, recordSize_);
    FatalError("Unable to lock %s of %s: another program kept it locked\n", range.c_str(),
               path);
  }
}

}  // namespace kovra
