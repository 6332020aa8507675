#include "share.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kovra {

int16_t ShareLoaded = 0;

namespace {

RetryPolicy policy;
LockStatistics statistics;
Status lastOpenStatus;

// The retry policy applied to one range: attempts, sleeping after each
// failure, the last one included.
LockOutcome LockWithRetry(Stream* stream, int64_t offset, int64_t length) {
  if (stream == nullptr) return LockOutcome::kFailed;
  if (ShareLoaded == 0 || length <= 0) return LockOutcome::kNotNeeded;
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    ++statistics.attempts;
    const LockAttempt result = stream->LockRange(offset, length);
    if (result == LockAttempt::kLocked) return LockOutcome::kLocked;
    if (result == LockAttempt::kFailed) return LockOutcome::kFailed;
    ++statistics.busy;
    CurrentPlatform().SleepMilliseconds(policy.delayMs);
  }
  ++statistics.timeouts;
  return LockOutcome::kTimedOut;
}

// Failures that no amount of waiting mends end ShareOpen at once.
bool WorthWaiting(ErrorKind kind) {
  return kind == ErrorKind::kAccess || kind == ErrorKind::kNoHandles ||
         kind == ErrorKind::kIo;
}

}  // namespace

RetryPolicy GetRetryPolicy() { return policy; }
void SetRetryPolicy(const RetryPolicy& p) { policy = p; }
LockStatistics GetLockStatistics() { return statistics; }
void ResetLockStatistics() { statistics = LockStatistics(); }

int16_t DetectShare() {
  ShareLoaded = CurrentPlatform().LockingAvailable() ? 1 : 0;
  return ShareLoaded;
}

Stream* ShareOpen(const char* path, const char* mode, ShareMode shareMode) {
  OpenFlags flags;
  if (!ParseMode(mode, &flags)) {
    lastOpenStatus =
        Status(ErrorKind::kInvalid, std::string("open ") + path + ": unknown mode " +
                                        (mode ? mode : "(null)"));
    return nullptr;
  }
  for (int attempt = 0; attempt < policy.attempts; ++attempt) {
    Stream* stream = OpenStream(path, flags, shareMode, &lastOpenStatus);
    if (stream != nullptr) {
      lastOpenStatus = Status::Ok();
      return stream;
    }
    if (!WorthWaiting(lastOpenStatus.kind())) return nullptr;
    CurrentPlatform().SleepMilliseconds(policy.delayMs);
  }
  return nullptr;
}

const Status& LastShareOpenStatus() { return lastOpenStatus; }

Transfer LockedTransfer(Stream* stream, void* buffer, size_t size, size_t count,
                        bool write) {
  Transfer t;
  if (stream == nullptr) {
    t.result = Transfer::kLockFailed;
    return t;
  }
  const int64_t length =
      (count != 0 && size > SIZE_MAX / count) ? INT64_MAX : int64_t(size * count);
  RangeHold hold(stream, stream->Tell(), length);
  if (!hold.ok()) {
    t.result = hold.outcome() == LockOutcome::kTimedOut ? Transfer::kTimedOut
                                                        : Transfer::kLockFailed;
    return t;
  }
  stream->ClearError();
  t.items =
      write ? stream->Write(buffer, size, count) : stream->Read(buffer, size, count);
  if (t.items == count) {
    t.result = Transfer::kDone;
  } else if (stream->Error()) {
    t.result = Transfer::kIoError;
    t.status = stream->LastStatus();
  } else {
    t.result = Transfer::kShort;
  }
  return t;
}

uint16_t LockedRead(void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  return uint16_t(LockedTransfer(stream, buffer, size, count, false).items);
}

uint16_t LockedWrite(const void* buffer, uint16_t size, uint16_t count, Stream* stream) {
  return uint16_t(
      LockedTransfer(stream, const_cast<void*>(buffer), size, count, true).items);
}

char* MakePath(char* out, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  std::memmove(out, dir, dirLength);
  size_t at = dirLength;
  if (dirLength == 0 || dir[dirLength - 1] != '\\') out[at++] = '\\';
  std::strcpy(out + at, name);
  return out;
}

char* MakePath(char* out, size_t outSize, const char* dir, const char* name) {
  const size_t dirLength = std::strlen(dir);
  const size_t slash = (dirLength == 0 || dir[dirLength - 1] != '\\') ? 1 : 0;
  if (dirLength + slash + std::strlen(name) + 1 > outSize) {
    if (outSize > 0) out[0] = '\0';
    return nullptr;
  }
  return MakePath(out, dir, name);
}

int16_t FileExists(const char* path) { return CurrentPlatform().Exists(path) ? 1 : 0; }

int64_t FileLength64(Stream* stream) { return stream == nullptr ? -1 : stream->Length(); }

int32_t FileLength(Stream* stream) {
  const int64_t length = FileLength64(stream);
  return (length < 0 || length > INT32_MAX) ? -1 : int32_t(length);
}

RangeHold::RangeHold(Stream* stream, int64_t offset, int64_t length)
    : stream_(stream), offset_(offset), length_(length) {
  outcome_ = LockWithRetry(stream, offset, length);
  if (outcome_ == LockOutcome::kLocked) {
    Attach();
  } else {
    stream_ = nullptr;
  }
}

RangeHold::RangeHold(RangeHold&& other) noexcept { *this = std::move(other); }

RangeHold& RangeHold::operator=(RangeHold&& other) noexcept {
  if (this == &other) return *this;
  Release();
  other.Detach();
  stream_ = other.stream_;
  offset_ = other.offset_;
  length_ = other.length_;
  outcome_ = other.outcome_;
  other.stream_ = nullptr;
  other.outcome_ = LockOutcome::kNotNeeded;
  Attach();
  return *this;
}

void RangeHold::Attach() {
  if (stream_) stream_->holds_.push_back(this);
}

void RangeHold::Detach() {
  if (!stream_) return;
  auto& holds = stream_->holds_;
  holds.erase(std::remove(holds.begin(), holds.end(), this), holds.end());
}

void RangeHold::Release() {
  if (stream_ == nullptr) return;
  Detach();
  stream_->UnlockRange(offset_, length_);
  stream_ = nullptr;
}

}  // namespace kovra
