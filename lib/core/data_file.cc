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

Status DataFile::TransferRecord(int32_t n, uint8_t* target, bool write,
                                bool missingIsAnswer) {
  const char* verb = write ? "write" : "read";
  bool reopened = false;
  // A wait's event keeps the open file only while the hook hears it begin
  // (Waiter::Pause), so the reopens below leave the trace nothing to mend.
  WaitTrace trace;
  size_t items = 0;
  for (;;) {
    if (!isOpen) {
      EndWaitTrace(&trace, WaitEvent::kGiveUp);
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
    const int64_t offset = int64_t(n - 1) * recordSize_;
    (void)stream->Seek(offset, kSeekSet);
    Status t =
        stream->Locks().Covers(offset, recordSize_,
                               write ? LockMode::kExclusive : LockMode::kShared)
            ? HeldTransfer(target, write)
            : LockedTransfer(stream, target, size_t(recordSize_), 1, write, &items, &trace);
    if (t.ok()) {
      EndWaitTrace(&trace, WaitEvent::kEnd);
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
        continue;
      }
      EndWaitTrace(&trace, WaitEvent::kGiveUp);
      FatalError("Unable to %s record %ld of %s: another program kept it locked\n", verb,
                 long(n), path);
      return t;
    }
    if (t.IsNoLocking()) {
      FatalError("Unable to %s record %ld of %s: the record cannot be locked\n", verb,
                 long(n), path);
      return t;
    }
    if (!reopened && !stream->Locks().Any()) {
      reopened = true;
      Open(path);
      continue;
    }
    ReportFatal(t, "Unable to %s record %ld of %s: %s\n", verb, long(n), path,
                t.message().c_str());
    return t;
  }
}

Status DataFile::HeldTransfer(uint8_t* target, bool write) {
  // As LockedTransfer moves the record, without the lock calls that the
  // covering grant makes needless.
  stream->ClearError();
  const size_t size = size_t(recordSize_);
  if ((write ? stream->Write(target, size, 1) : stream->Read(target, size, 1)) == 1)
    return Status::Ok();
  if (stream->Error()) return stream->LastStatus();
  return Status::EndOfFile(stream->File().HostPath() + ": ends before the bytes asked for");
}

void DataFile::Read(int32_t n) { (void)TransferRecord(n, buffer_, false, false); }

void DataFile::Write(int32_t n) { (void)TransferRecord(n, buffer_, true, false); }

bool DataFile::ReadIfPresent(int32_t n) {
  // Read into a copy so that a record that turns out to be missing leaves the
  // buffer as it was. No record of the installation exceeds kMaxRecordSize.
  uint8_t copy[kMaxRecordSize];
  if (!TransferRecord(n, copy, false, true).ok()) return false;
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

RangeHold DataFile::HoldBytes(int64_t offset, int64_t length, LockMode mode,
                              Deadline until) {
  if (!isOpen || offset < 0 || length < 1) return RangeHold(nullptr, 0, 0, {});
  WaitTrace trace;
  const LockRequest request{mode, mode, until};
  RangeHold hold(&stream->Locks(), offset, length, request, &trace);
  while (hold.outcome() == LockOutcome::kBusy && until.WithoutEnd()) {
    hold = RangeHold(&stream->Locks(), offset, length, request, &trace);
  }
  if (hold.outcome() != LockOutcome::kBusy) {
    EndWaitTrace(&trace, WaitEvent::kEnd);
    return hold;
  }
  EndWaitTrace(&trace, WaitEvent::kGiveUp);
  if (until.ReportsTimeout()) {
    const std::string range = DescribeRange(offset, length, recordSize_);
    FatalError("Unable to lock %s of %s: another program kept it locked\n", range.c_str(),
               path);
  }
  return hold;
}

}  // namespace kovra
