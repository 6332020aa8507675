#include "kovra/util/copy_file.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "kovra/core/locks.h"
#include "kovra/core/share.h"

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

Status LockFailure(const RangeHold& hold, PlatformFile& file) {
  if (hold.outcome() == LockOutcome::kBusy) {
    return Status::Busy(file.HostPath() + ": kept locked by another program");
  }
  return Status::NoLocking(file.HostPath() + ": cannot be locked");
}

// How the bytes of one copy move: the source held by the caller, the
// destination's chunks locked while they move unless no other program can
// know the destination yet. Without grants (a copy between files the caller
// holds as it needs), nothing is locked here at all.
struct Transfer {
  Transfer(LockGrants& from, LockGrants& to, bool lockTo, char* bytes, int64_t size)
      : in(&from), out(&to), inFile(*from.File()), outFile(*to.File()),
        lockDestination(lockTo), buffer(bytes), length(size) {}
  Transfer(PlatformFile& from, PlatformFile& to, char* bytes, int64_t size)
      : inFile(from), outFile(to), lockDestination(false), buffer(bytes), length(size) {}
  LockGrants* in = nullptr;
  LockGrants* out = nullptr;
  PlatformFile& inFile;
  PlatformFile& outFile;
  bool lockDestination;
  char* buffer;        // kCopyChunkSize bytes
  bool direct = true;  // false once the system refused to copy between the files
  int64_t length = 0;  // the source's, for progress
  const std::function<void(int64_t, int64_t)>* progress = nullptr;
};

// Copies the chunk [at, at + n) of the source to the same place in the
// destination. The system copies it while t->direct; once it refuses to copy
// between the two files, this and every later chunk are read and written.
Status MoveChunk(Transfer* t, int64_t at, size_t n) {
  PlatformFile& in = t->inFile;
  PlatformFile& out = t->outFile;
  RangeHold to;
  if (t->lockDestination) {
    to = RangeHold(t->out, at, int64_t(n), {LockMode::kExclusive, LockMode::kExclusive});
    if (!to.ok()) return LockFailure(to, out);
  }
  // Inside the caller's hold of the whole source, so the grant costs no lock
  // call.
  RangeHold from;
  if (t->in != nullptr) {
    from = RangeHold(t->in, at, int64_t(n), {LockMode::kShared, LockMode::kShared});
    if (!from.ok()) return LockFailure(from, in);
  }
  size_t done = 0;
  if (t->direct) {
    const Status s = in.CopyTo(out, at, at, n, &done);
    if (s.IsUnsupported()) {
      t->direct = false;
    } else if (!s.ok()) {
      return s;
    }
    // A copy that stops short (the source ending early, or a file system
    // whose copy stops where a read would not) is finished, or found
    // short, by reading.
  }
  if (done == n) return Status::Ok();
  size_t got = 0;
  if (Status s = in.ReadAt(at + int64_t(done), t->buffer, n - done, &got); !s.ok()) {
    return s;
  }
  if (got < n - done) {
    return Status::EndOfFile(in.HostPath() + ": became shorter while it was copied");
  }
  size_t put = 0;
  return out.WriteAt(at + int64_t(done), t->buffer, got, &put);
}

// Copies [begin, end) chunk by chunk.
Status MoveRange(Transfer* t, int64_t begin, int64_t end) {
  for (int64_t at = begin; at < end;) {
    const size_t chunk = size_t(std::min<int64_t>(end - at, int64_t(kCopyChunkSize)));
    if (Status s = MoveChunk(t, at, chunk); !s.ok()) return s;
    at += int64_t(chunk);
    if (t->progress && *t->progress) (*t->progress)(at, t->length);
  }
  return Status::Ok();
}

// Copies the source's first t->length bytes; with sparse, only the ranges
// that hold data, the holes left as holes and the length set at the end.
Status MoveAll(Transfer* t, bool sparse) {
  if (!sparse) return MoveRange(t, 0, t->length);
  Platform& platform = CurrentPlatform();
  PlatformFile& in = t->inFile;
  for (int64_t at = 0; at < t->length;) {
    int64_t data = 0, hole = 0;
    const Status s = platform.SeekData(in, at, false, &data);
    if (s.IsEndOfFile()) break;
    // A file system that cannot tell its holes: the rest as it reads.
    if (s.IsUnsupported()) return MoveRange(t, at, t->length);
    if (!s.ok()) return s;
    if (data >= t->length) break;
    if (!platform.SeekData(in, data, true, &hole).ok() || hole > t->length) {
      hole = t->length;
    }
    if (Status m = MoveRange(t, data, hole); !m.ok()) return m;
    at = hole;
  }
  int64_t size = 0;
  PlatformFile& out = t->outFile;
  if (Status s = out.Size(&size); !s.ok()) return s;
  return size < t->length ? out.Truncate(t->length) : Status::Ok();
}

// Holds the whole of file shared, measured again once held so that the hold
// covers what a writer may have appended between the measure and the lock.
Status HoldWhole(LockGrants* grants, RangeHold* hold, int64_t* length) {
  PlatformFile& file = *grants->File();
  for (int round = 0; round < 8; ++round) {
    if (Status s = file.Size(length); !s.ok()) return s;
    *hold = RangeHold(grants, 0, *length, {LockMode::kShared, LockMode::kShared});
    if (!hold->ok()) {
      Status failed = LockFailure(*hold, file);
      LockInfo holder;
      if (failed.IsBusy() &&
          file.FindBlocker(0, *length, LockMode::kShared, &holder).ok() &&
          holder.pid > 0) {
        std::string who = ", held by process " + std::to_string(holder.pid);
        if (!holder.program.empty()) who += " (" + holder.program + ")";
        failed = Status::Busy(failed.message() + who);
      }
      return failed;
    }
    int64_t again = 0;
    if (Status s = file.Size(&again); !s.ok()) return s;
    if (again == *length) return Status::Ok();
    hold->Release();
  }
  return Status::Busy(file.HostPath() +
                      ": kept changing length while it was being locked");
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
      Transfer transfer(in->Locks(), out->Locks(), true, buffer.get(), length);
      copied = MoveAll(&transfer, false).ok();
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

Status CopyFileAt(Platform::Directory& fromDir, const std::string& name,
                  Platform::Directory& toDir, const std::string& toName,
                  const CopyOptions& options, CopyReport* report) {
  *report = CopyReport();
  Platform& platform = CurrentPlatform();
  std::unique_ptr<PlatformFile> in;
  if (Status s =
          platform.OpenFileAt(fromDir, name, options.followLink, &in, &report->source);
      !s.ok()) {
    return s;
  }
  LockGrants inLocks(in.get(), false);
  inLocks.SetRecordSize(options.recordSize);
  RangeHold hold;
  int64_t length = 0;
  if (Status s = HoldWhole(&inLocks, &hold, &length); !s.ok()) return s;
  FileTime time;
  if (Status s = in->GetModTime(&time); !s.ok()) return s;
  report->source.size = length;
  report->source.modTime = time;

  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunkSize]);
  if (!buffer) return Status::IoError(in->HostPath() + ": no memory for the copy");
  std::unique_ptr<PlatformFile> out;
  if (Status s = platform.CreateFileAt(toDir, toName, 0600, &out); !s.ok()) return s;
  Status result;
  {
    LockGrants outLocks(out.get(), true);
    Transfer transfer(inLocks, outLocks, false, buffer.get(), length);
    transfer.progress = &options.progress;
    result = MoveAll(&transfer, options.sparse);
  }
  hold.Release();
  if (result.ok()) result = platform.SetFileMode(*out, report->source.mode & 0777);
  if (result.ok()) result = out->SetModTime(time);
  if (result.ok() && options.flush) result = platform.SyncFile(*out);
  if (!result.ok()) {
    out.reset();
    (void)platform.RemoveAt(toDir, toName);
    return result;
  }
  report->bytes = length;
  return Status::Ok();
}

Status CopyOpenFile(PlatformFile& in, PlatformFile& out, int64_t length, bool sparse) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyChunkSize]);
  if (!buffer) return Status::IoError(in.HostPath() + ": no memory for the copy");
  // Emptied first, so that a hole of the source is a hole here too and not
  // the bytes the file had there before.
  if (Status s = out.Truncate(0); !s.ok()) return s;
  Transfer transfer(in, out, buffer.get(), length);
  if (Status s = MoveAll(&transfer, sparse); !s.ok()) return s;
  int64_t size = 0;
  if (Status s = out.Size(&size); !s.ok()) return s;
  return size == length ? Status::Ok() : out.Truncate(length);
}

}  // namespace kovra
