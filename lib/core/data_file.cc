#include "kovra/core/data_file.h"

#include <climits>
#include <cstring>
#include <string>

#include "kovra/core/ascii.h"
#include "kovra/core/fatal.h"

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

inline bool DataFile::Transfer(int32_t n, uint8_t* target, bool write,
                               bool missingIsAnswer) {
  // Records are never empty (RecordFile): the attempt's test for an empty
  // range folds away.
  if (recordSize_ < 1) __builtin_unreachable();
  Attempt first = Attempt::kFailed;
  if (isOpen && n >= 1) [[likely]] {
    size_t items;
    first = AttemptTransfer(*stream, int64_t(n - 1) * recordSize_, recordSize_, target,
                            size_t(recordSize_), 1, write, &items);
    if (first == Attempt::kDone) return true;
  }
  return ContinueTransfer(n, target, write, missingIsAnswer, first);
}

bool DataFile::ContinueTransfer(int32_t n, uint8_t* target, bool write,
                                bool missingIsAnswer, Attempt first) {
  LockJob job;
  job.kind = LockJob::kTransfer;
  job.stream = isOpen ? stream : nullptr;
  job.grants = isOpen ? &stream->Locks() : nullptr;
  job.offset = int64_t(n - 1) * recordSize_;
  job.length = recordSize_;
  job.request = {write ? LockMode::kExclusive : LockMode::kShared,
                 isOpen ? stream->Locks().StrongestMode() : LockMode::kShared,
                 Deadline::AsRecords()};
  job.buffer = target;
  job.size = size_t(recordSize_);
  job.count = 1;
  job.write = write;
  job.file = this;
  job.record = n;
  job.missingIsAnswer = missingIsAnswer;
  return ContinueLockJob(job, first).ok();
}

void DataFile::Read(int32_t n) { (void)Transfer(n, buffer_, false, false); }

void DataFile::Write(int32_t n) { (void)Transfer(n, buffer_, true, false); }

namespace {

// ReadIfPresent reads into a copy so that a record that turns out to be
// missing leaves the buffer as it was. Small records get a small copy, so
// that the read's frames stay on the stack lines a write's use.
constexpr int32_t kSmallRecord = 256;

}  // namespace

bool DataFile::ReadIfPresent(int32_t n) {
  if (recordSize_ > kSmallRecord) return ReadLargeIfPresent(n);
  uint8_t copy[kSmallRecord];
  if (!Transfer(n, copy, false, true)) return false;
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

bool DataFile::ReadLargeIfPresent(int32_t n) {
  // No record of the installation exceeds kMaxRecordSize.
  uint8_t copy[kMaxRecordSize];
  if (!Transfer(n, copy, false, true)) return false;
  std::memcpy(buffer_, copy, size_t(recordSize_));
  return true;
}

namespace {

// The wait of a record file's hold, its request made here: in HoldBytes it
// would be a local whose address is taken, which the usual path would pay
// for (a stack guard).
[[gnu::noinline, gnu::cold]] void WaitForHold(RangeHold* hold, LockGrants* grants,
                                              LockMode mode, const Deadline& until,
                                              DataFile* file) {
  hold->Wait(grants, {mode, mode, until}, nullptr, file);
}

}  // namespace

RangeHold DataFile::HoldBytes(int64_t offset, int64_t length, LockMode mode,
                              Deadline until) {
  // One named hold for every way out, made in place and never moved (a move
  // relinks it in the file's list of holds). Most holds are granted at the
  // first attempt; the wait, with its report, is the engine's continuation.
  RangeHold hold;
  LockGrants* const grants =
      isOpen && offset >= 0 && length >= 1 ? &stream->Locks() : nullptr;
  if (hold.Try(grants, offset, length, {mode, mode, until}) == Attempt::kBusy) {
    WaitForHold(&hold, grants, mode, until, this);
  }
  return hold;
}

}  // namespace kovra
