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

// Moves [at + done, at + n) with one locked read into buffer and one locked
// write from it, as a system that cannot copy between the files needs.
bool ReadAndWrite(Stream* in, Stream* out, int64_t at, size_t done, size_t n,
                  char* buffer) {
  if (done == n) return true;
  size_t items = 0;
  if (in->Seek(at + int64_t(done), kSeekSet) != 0 ||
      out->Seek(at + int64_t(done), kSeekSet) != 0) {
    return false;
  }
  return LockedTransfer(in, buffer, n - done, 1, false, &items).ok() &&
         LockedTransfer(out, buffer, n - done, 1, true, &items).ok();
}

// Copies the chunk [at, at + n) of in (held by the caller) to the same place
// in out, with the chunk's bytes of out locked from before the first byte
// moves until all are in out. The system copies them while *direct; once it
// refuses to copy between the two files, *direct turns false and this and
// every later chunk are read and written, their transfers nested in the
// same lock.
bool CopyChunk(Stream* in, Stream* out, int64_t at, size_t n, char* buffer,
               bool* direct) {
  const RangeHold to = HoldRange(out, at, int64_t(n), LockMode::kExclusive);
  if (!to.ok()) return false;
  size_t done = 0;
  if (*direct) {
    // The source's bytes lie inside the caller's hold of the whole source,
    // so their grant costs no lock call.
    const RangeHold from = HoldRange(in, at, int64_t(n), LockMode::kShared);
    if (!from.ok()) return false;
    const Status s = in->File().CopyTo(out->File(), at, at, n, &done);
    if (s.IsUnsupported()) {
      *direct = false;
    } else if (!s.ok()) {
      return false;
    }
    // A copy that stops short (the source ending early, or a file system
    // whose copy stops where a read would not) is finished, or found
    // short, by reading.
  }
  return ReadAndWrite(in, out, at, done, n, buffer);
}

// Copies length bytes from in (held by the caller) to out; true when every
// chunk moved whole.
bool CopyChunks(Stream* in, Stream* out, int64_t length, char* buffer) {
  bool direct = true;
  for (int64_t at = 0; at < length;) {
    const size_t chunk = size_t(std::min<int64_t>(length - at, int64_t(kCopyChunkSize)));
    if (!CopyChunk(in, out, at, chunk, buffer, &direct)) return false;
    at += int64_t(chunk);
  }
  return true;
}

}  // namespace

bool CopyFileKeepingTime(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return false;

  // Allocated first, though only a copy that the system refuses uses it, so
  // that a failure to get it still leaves the destination untouched.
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
