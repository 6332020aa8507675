/*
 * Puts retries and range locks around stream opening and transfers, and adds path joining and
 * length queries. An open or transfer is tried once directly, and waiting machinery is set up only
 * when that first try does not finish the job. LockedRead and LockedWrite narrow LockedTransfer to
 * 16-bit counts, and its locking depends on the global ShareLoaded, which DetectShare sets from
 * the current platform.
 */
#include "kovra/core/share.h"

#include <climits>
#include <cstring>
#include <string>

namespace kovra {

int16_t DetectShare() {
  ShareLoaded = CurrentPlatform().LockingAvailable() ? 1 : 0;
  return ShareLoaded;
}

Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode) {
  return ShareOpen(path, mode, shareMode, nullptr);
}

Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode, Status* why) {
  Status status;
  OpenFlags flags;
  // A null mode is reported as "(null)", but path goes straight into the message and must not be
  // null.
  if (!ParseMode(mode, &flags)) {
    status = Status::Invalid(std::string("open ") + path + ": unknown mode " +
                             (mode ? mode : "(null)"));
    if (why) *why = std::move(status);
    return nullptr;
  }
  Stream* stream = OpenStream(path, flags, shareMode, &status);
  if (stream == nullptr && status.IsTransient()) {
    WaitEvent event;
    event.path = path;
    // Copied, not moved, because the loop below still tests status.
    event.reason = status;
    Waiter waiter(std::move(event));
    // Each retry overwrites status, so a failure that waiting cannot mend ends the loop before
    // another Pause.
    while (stream == nullptr && status.IsTransient() && waiter.Pause()) {
      stream = OpenStream(path, flags, shareMode, &status);
    }
    if (stream != nullptr) waiter.Succeeded();
  }
  // Success stores Ok explicitly, so no transient failure from an earlier try reaches the caller.
  if (why) *why = stream ? Status::Ok() : std::move(status);
  return stream;
}

namespace {

// LockedTransfer after its first attempt came out as first.
[[gnu::noinline, gnu::cold]] Status ContinueTransfer(Stream* stream, int64_t length,
                                                     void* buffer, size_t size,
                                                     size_t count, bool write,
                                                     size_t* items, WaitTrace* trace,
                                                     Attempt first) {
  LockJob job;
  job.kind = LockJob::kTransfer;
  job.grants = stream != nullptr ? &stream->Locks() : nullptr;
  job.stream = stream;
  job.offset = stream != nullptr ? stream->Tell() : 0;
  job.length = length;
  job.request = {write ? LockMode::kExclusive : LockMode::kShared,
                 stream != nullptr ? stream->Locks().StrongestMode() : LockMode::kShared};
  job.trace = trace;
  job.buffer = buffer;
  job.size = size;
  job.count = count;
  job.write = write;
  // Carries over the count the first attempt reached, so the job starts from it and not from zero.
  job.items = *items;
  Status status = ContinueLockJob(job, first);
  *items = job.items;
  return status;
}

}  // namespace

Status LockedTransfer(Stream* stream, void* buffer, size_t size, size_t count, bool write,
                      size_t* items, WaitTrace* trace) {
  *items = 0;
  // Dividing tests for overflow before the product can wrap: with a 64-bit size_t, size 8 and
  // count 2^61 give SIZE_MAX / count = 7, so length becomes INT64_MAX. A zero count skips the
  // division and gives length 0, which takes no lock.
  const int64_t length =
      (count != 0 && size > SIZE_MAX / count) ? INT64_MAX : int64_t(size * count);
  // Stays kFailed for a null stream, leaving ContinueTransfer to produce the status.
  Attempt first = Attempt::kFailed;
  if (stream != nullptr) [[likely]] {
    first = AttemptTransfer(*stream, stream->Tell(), length, buffer, size, count, write,
                            items);
    if (first == Attempt::kDone) return Status::Ok();
  }
  return ContinueTransfer(stream, length, buffer, size, count, write, items, trace,
                          first);
}

uint16_t LockedRead(void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  size_t items = 0;
  (void)LockedTransfer(stream, buffer, size, count, false, &items);
  // The status is dropped, so a short count does not tell end of file from a busy range.
  return uint16_t(items);
}

uint16_t LockedWrite(const void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  size_t items = 0;
  (void)LockedTransfer(stream, const_cast<void*>(buffer), size, count, true, &items);
  return uint16_t(items);
}

RangeHold HoldRange(Stream* stream, int64_t offset, int64_t length, LockMode mode,
                    Deadline until, WaitTrace* trace) {
  if (stream == nullptr) return RangeHold(nullptr, offset, length, {mode, mode, until});
  // Lowered before the request is built, since mode fills both of its mode fields.
  if (!stream->Writable()) mode = LockMode::kShared;
  return RangeHold(&stream->Locks(), offset, length, {mode, mode, until}, trace);
}

char* MakePath(char* out, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  // memmove lets dir be out itself, so a name can be appended in place; name must not overlap out.
  std::memmove(out, dir, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || dir[dirLength - 1] != '\\') out[at++] = '\\';
  std::strcpy(out + at, name);
  return out;
}

char* MakePath(char* out, size_t outSize, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  const size_t slash = (dirLength == 0 || dir[dirLength - 1] != '\\') ? 1 : 0;
  // Counts the NUL: "C:\DATA" and "A.DAT" need 7 + 1 + 5 + 1 = 14 bytes, so an outSize of 13 is
  // refused.
  if (dirLength + slash + std::strlen(name) + 1 > outSize) {
    if (outSize > 0) out[0] = '\0';
    return nullptr;
  }
  return MakePath(out, dir, name);
}

int16_t FileExists(const char* path) { return CurrentPlatform().Exists(path) ? 1 : 0; }

Status LocatePath(const char* path) { return CurrentPlatform().Locate(path); }

int64_t FileLength64(Stream* stream) { return stream == nullptr ? -1 : stream->Length(); }

int32_t FileLength(Stream* stream) {
  const int64_t length = FileLength64(stream);
  // A length of 2147483647 is returned as it is; one byte more gives -1.
  return (length < 0 || length > INT32_MAX) ? -1 : int32_t(length);
}

}  // namespace kovra
