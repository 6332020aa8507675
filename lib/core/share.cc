/*
 * Opens streams and moves data through them while other processes may be using the same files. An
 * open that fails for a passing reason is repeated under a Waiter, and LockedTransfer holds a
 * byte-range lock from before the first byte moves until it returns. LockedRead and LockedWrite
 * are narrow fronts to it that keep only the item count. The path and length helpers at the end
 * take no locks.
 */
#include "share.h"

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
  if (!ParseMode(mode, &flags)) {
    status = Status::Invalid(std::string("open ") + path + ": unknown mode " +
                             (mode ? mode : "(null)"));
    // A bad mode returns before any open is tried, so it never waits.
    if (why) *why = std::move(status);
    return nullptr;
  }
  Stream* stream = OpenStream(path, flags, shareMode, &status);
  // The loop ends when the open succeeds, when the failure turns into one that waiting cannot
  // mend, or when Pause gives up. The event keeps the first failure as its reason, while *why gets
  // the last one.
  if (stream == nullptr && status.IsTransient()) {
    WaitEvent event;
    event.path = path;
    event.reason = status;
    Waiter waiter(std::move(event));
    while (stream == nullptr && status.IsTransient() && waiter.Pause()) {
      stream = OpenStream(path, flags, shareMode, &status);
    }
    if (stream != nullptr) waiter.Succeeded();
  }
  if (why) *why = stream ? Status::Ok() : std::move(status);
  return stream;
}

Status LockedTransfer(Stream* stream, void* buffer, size_t size, size_t count, bool write,
                      size_t* items, WaitTrace* trace) {
  *items = 0;
  if (stream == nullptr) return Status::NoLocking("no stream");
  // The division finds an overflow without causing one, and count is tested first because it
  // divides. 16 items of 512 bytes lock 8192; a product that would wrap round becomes INT64_MAX
  // instead.
  const int64_t length =
      (count != 0 && size > SIZE_MAX / count) ? INT64_MAX : int64_t(size * count);
  const LockMode take = stream->Locks().StrongestMode();
  // The pair is the mode this transfer needs and the mode to lock with. The position is read here,
  // before the transfer moves it, and hold must stay in scope until the return.
  const RangeHold hold(&stream->Locks(), stream->Tell(), length,
                       {write ? LockMode::kExclusive : LockMode::kShared, take}, trace);
  if (hold.outcome() == LockOutcome::kBusy) {
    return Status::Busy(stream->File().HostPath() + ": locked by another program");
  }
  if (!hold.ok()) {
    return Status::NoLocking(stream->File().HostPath() + ": cannot be locked");
  }
  // Clears an error left by an earlier call, so that Error() below speaks of this transfer alone.
  stream->ClearError();
  *items = write ? stream->Write(buffer, size, count) : stream->Read(buffer, size, count);
  if (*items == count) return Status::Ok();
  if (stream->Error()) return stream->LastStatus();
  return Status::EndOfFile(stream->File().HostPath() +
                           ": ends before the bytes asked for");
}

uint16_t LockedRead(void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  size_t items = 0;
  (void)LockedTransfer(stream, buffer, size, count, false, &items);
  // The count never exceeds the 16-bit count asked for, so the cast loses nothing. The reason for
  // a short count is dropped; callers who need it use LockedTransfer.
  return uint16_t(items);
}

uint16_t LockedWrite(const void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  // The cast is only for the shared signature: with write true the buffer goes to Write and not to
  // Read.
  size_t items = 0;
  (void)LockedTransfer(stream, const_cast<void*>(buffer), size, count, true, &items);
  return uint16_t(items);
}

RangeHold HoldRange(Stream* stream, int64_t offset, int64_t length) {
  if (stream == nullptr) return RangeHold(nullptr, offset, length, {});
  const LockMode mode = stream->Locks().StrongestMode();
  return RangeHold(&stream->Locks(), offset, length, {mode, mode});
}

RangeHold HoldRange(Stream* stream, int64_t offset, int64_t length, LockMode mode,
                    WaitTrace* trace) {
  return RangeHold(stream ? &stream->Locks() : nullptr, offset, length, {mode, mode},
                   trace);
}

char* MakePath(char* out, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  // memmove allows dir to be out itself, to append in place; name must not overlap out.
  std::memmove(out, dir, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || dir[dirLength - 1] != '\\') out[at++] = '\\';
  std::strcpy(out + at, name);
  return out;
}

char* MakePath(char* out, size_t outSize, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  const size_t slash = (dirLength == 0 || dir[dirLength - 1] != '\\') ? 1 : 0;
  // "C:\BBS" and "NODE.DAT" need 6 + 1 + 8 + 1 = 16 bytes: outSize 16 fits, 15 returns null. When
  // dir is out itself, that failure clears dir as well.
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
  return (length < 0 || length > INT32_MAX) ? -1 : int32_t(length);
}

}  // namespace kovra
