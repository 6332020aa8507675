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
  Stream* stream = ShareOpen(path, "r+b", ShareMode::kDenyNone);
  if (stream == nullptr) stream = ShareOpen(path, kCreateMode, ShareMode::kDenyNone);
  if (stream != nullptr) return stream;
  const std::string reason = LastShareOpenStatus().message();
  FatalDetail detail(reason.c_str());
  FatalError("Unable to open: %s", path);
  return nullptr;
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

DataFile::Pass DataFile::Transfer(int32_t n, uint8_t* target, bool write,
                                  bool missingIsAnswer) {
  const char* verb = write ? "write" : "read";
  bool reopened = false;
  for (;;) {
    if (!isOpen) return missingIsAnswer ? Pass::kMissing : Pass::kFailed;
    if (n < 1) {
      if (missingIsAnswer) return Pass::kMissing;
      FatalError("Unable to %s record %ld of %s: records are numbered from 1\n", verb,
                 long(n), path);
      return Pass::kFailed;
    }
    const int64_t offset = int64_t(n - 1) * recordSize_;
    stream->Seek(offset, kSeekSet);
    const kovra::Transfer t =
        LockedTransfer(stream, target, size_t(recordSize_), 1, write);
    switch (t.result) {
      case kovra::Transfer::kDone:
        return Pass::kDone;
      case kovra::Transfer::kShort:
        if (missingIsAnswer) return Pass::kMissing;
        FatalError("Unable to read record %ld of %s: the file ends before it\n", long(n),
                   path);
        return Pass::kFailed;
      case kovra::Transfer::kTimedOut:
        // Another node holds the record: wait on, as long as it takes. The
        // reopen would drop a hold of ours, so with one live just try again.
        if (!stream->HasHolds()) Open(path);
        continue;
      case kovra::Transfer::kLockFailed:
        FatalError("Unable to %s record %ld of %s: the record cannot be locked\n", verb,
                   long(n), path);
        return Pass::kFailed;
      case kovra::Transfer::kIoError:
        if (!reopened && !stream->HasHolds()) {
          reopened = true;
          Open(path);
          continue;
        }
        {
          FatalDetail detail(t.status.message().c_str());
          FatalError("Unable to %s record %ld of %s: %s\n", verb, long(n), path,
                     t.status.message().c_str());
        }
        return Pass::kFailed;
    }
  }
}

void DataFile::Read(int32_t n) { Transfer(n, buffer_, false, false); }

void DataFile::Write(int32_t n) { Transfer(n, buffer_, true, false); }

bool DataFile::ReadIfPresent(int32_t n) {
  // Read into a copy so that a record that turns out to be missing leaves the
  // buffer as it was. No record of the installation exceeds kMaxRecordSize.
  uint8_t copy[kMaxRecordSize];
  if (Transfer(n, copy, false, true) != Pass::kDone) return false;
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

RangeHold DataFile::HoldRecords(int32_t first, int32_t count) {
  if (!isOpen || first < 1 || count < 1) return RangeHold(nullptr, 0, 0);
  return RangeHold(stream, int64_t(first - 1) * recordSize_,
                   int64_t(count) * recordSize_);
}

RangeHold DataFile::HoldBytes(int64_t offset, int64_t length) {
  if (!isOpen || offset < 0 || length < 1) return RangeHold(nullptr, 0, 0);
  return RangeHold(stream, offset, length);
}

RangeHold DataFile::WaitForRecords(int32_t first, int32_t count) {
  if (!isOpen || first < 1 || count < 1) return RangeHold(nullptr, 0, 0);
  return WaitForBytes(int64_t(first - 1) * recordSize_, int64_t(count) * recordSize_);
}

RangeHold DataFile::WaitForBytes(int64_t offset, int64_t length) {
  for (;;) {
    RangeHold hold = HoldBytes(offset, length);
    if (hold.outcome() != LockOutcome::kTimedOut) return hold;
  }
}

}  // namespace kovra
