/*
 * Opens a file, locks its whole length and moves bytes in and out under that one lock. Open
 * measures, locks and measures again until both lengths agree; Read and Write then work at
 * explicit offsets until Close or the destructor lets go. DescribeHolder supplies the end of the
 * message when the lock is refused.
 */
#include "tools/held_file.h"

#include "kovra/core/share.h"

namespace kovra::tools {

std::string DescribeHolder(Stream* stream, int64_t offset, int64_t length,
                           LockMode mode) {
  LockInfo holder;
  if (stream == nullptr ||
      !stream->File().FindBlocker(offset, length, mode, &holder).ok()) {
    return "";
  }
  // The text starts with a comma because callers append it to a message.
  if (holder.pid <= 0) return ", held by another program";
  std::string text = ", held by process " + std::to_string(holder.pid);
  if (!holder.program.empty()) text += " (" + holder.program + ")";
  return text;
}

Status HeldFile::Open(const std::string& path, LockMode mode, int32_t recordSize) {
  Close();
  path_ = path;
  Status why;
  const char* openMode = mode == LockMode::kShared ? "rb" : "r+b";
  stream_ = ShareOpen(path.c_str(), openMode, ShareMode::kDenyNone, &why);
  if (stream_ == nullptr) return why;
  stream_->Locks().SetRecordSize(recordSize);
  // A writer that grows the file between the measure and the hold holds the
  // bytes it writes, so the hold waits for it and the second measure sees
  // the change; a few rounds settle any burst of appends, all within one
  // wait of the policy.
  const Deadline until = Deadline::BudgetFromNow();
  for (int round = 0; round < 8; ++round) {
    const int64_t length = FileLength64(stream_);
    if (length < 0) {
      const Status failed = stream_->LastStatus();
      Close();
      return failed.ok() ? Status::IoError(path + ": its length cannot be had") : failed;
    }
    hold_ = RangeHold(&stream_->Locks(), 0, length, {mode, mode, until});
    // The outcome and the holder are fetched before Close, which drops the hold and the stream
    // they come from.
    if (!hold_.ok()) {
      const bool busy = hold_.outcome() == LockOutcome::kBusy;
      const std::string holder = busy ? DescribeHolder(stream_, 0, length, mode) : "";
      Close();
      if (busy) return Status::Busy(path + ": kept locked by another program" + holder);
      return Status::NoLocking(path + ": cannot be locked");
    }
    const int64_t again = FileLength64(stream_);
    // If the file grew from 1000 to 1100 bytes in between, the hold misses the last 100, so it is
    // dropped and taken again.
    if (again == length) {
      length_ = length;
      return Status::Ok();
    }
    hold_.Release();
  }
  Close();
  return Status::Busy(path + ": kept changing length while it was being locked");
}

void HeldFile::Close() {
  // The hold refers to the stream's locks, so it goes before the stream is closed. path_ stays, so
  // later messages can still name the file.
  hold_.Release();
  if (stream_ != nullptr) CloseStream(stream_);
  stream_ = nullptr;
  length_ = 0;
}

Status HeldFile::Read(int64_t offset, void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (stream_ == nullptr) return Status::Invalid(path_ + ": not open");
  if (stream_->Seek(offset, kSeekSet) != 0)
    return Status::Invalid(path_ + ": bad offset");
  const Status s = LockedTransfer(stream_, buffer, 1, n, false, got);
  // The end of the file is no error here; callers see it as *got below n.
  return s.IsEndOfFile() ? Status::Ok() : s;
}

// length_ is not updated and the hold ends there, so offset + n must stay within length().
Status HeldFile::Write(int64_t offset, const void* buffer, size_t n) {
  if (stream_ == nullptr) return Status::Invalid(path_ + ": not open");
  if (stream_->Seek(offset, kSeekSet) != 0)
    return Status::Invalid(path_ + ": bad offset");
  size_t done = 0;
  return LockedTransfer(stream_, const_cast<void*>(buffer), 1, n, true, &done);
}

}  // namespace kovra::tools
