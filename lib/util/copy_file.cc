#include "copy_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "../core/platform.h"
#include "../core/share.h"

namespace kovra {
namespace {

// Whether destination names the file that source is open on, by identity
// (device and inode), so that no spelling, "." or "..", link or case variant
// can make the copy empty its own source.
bool IsSameFile(Stream* source, const char* destination) {
  FileId from, to;
  if (!source->File().Identify(&from).ok()) return false;
  return CurrentPlatform().Identify(destination, &to).ok() && from == to;
}

// Copies length bytes from in (held by the caller) to out at their current
// positions; true when every chunk moved whole.
bool CopyChunks(Stream* in, Stream* out, int64_t length, char* buffer) {
  int64_t remaining = length;
  while (remaining > 0) {
    const uint16_t chunk =
        uint16_t(std::min<int64_t>(remaining, int64_t(kCopyChunkSize)));
    if (LockedRead(buffer, chunk, 1, in) != 1) return false;
    if (LockedWrite(buffer, chunk, 1, out) != 1) return false;
    remaining -= chunk;
  }
  return true;
}

}  // namespace

bool CopyFileKeepingTime(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunkSize]);
  if (!buffer) return false;

  Stream* in = ShareOpen(source, "rb", ShareMode::kDenyWrite);
  if (in == nullptr) return false;

  bool copied = false;
  bool timeSet = false;
  const int64_t length = FileLength64(in);
  RangeHold hold;
  FileTime time;
  if (length >= 0) hold = HoldRange(in, 0, length);
  // Refused before the destination is opened for writing, which would empty
  // it first.
  if (length >= 0 && hold.ok() && !IsSameFile(in, destination) &&
      in->File().GetModTime(&time).ok()) {
    Stream* out = ShareOpen(destination, "wb", ShareMode::kDenyWrite);
    if (out != nullptr) {
      copied = CopyChunks(in, out, length, buffer.get());
      if (copied) {
        out->Flush();
        timeSet = out->File().SetModTime(time).ok();
      }
      CloseStream(out);
    }
  }
  hold.Release();
  CloseStream(in);
  return copied && timeSet;
}

}  // namespace kovra
