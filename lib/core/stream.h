// The library's file stream: what ShareOpen returns and every file operation
// of the library works on.
//
// It keeps the stdio shape (seek, tell, item read and write, character, line
// and formatted input and output, close) but closes the two stdio traps that
// matter when other processes use the same bytes:
//   - Stale reads: every positioning drops what was read ahead, and item
//     reads go straight to the file at the current position, so a read after
//     a seek always sees the other processes' latest writes.
//   - Late writes: there is no output buffer. Every write reaches the file
//     before the call returns, so a write made under a lock is in the file
//     before the lock is released. Flush() therefore has nothing to do.
// Characters and lines are read through a small read-ahead buffer that lives
// only until the next positioning or write.
//
// Each stream keeps the lock grants of its open file (locks.h). Streams are
// made by ShareOpen (share.h) and ended by CloseStream; the library keeps a
// list of the open ones so that CloseAllStreams can end them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovra/core/locks.h"
#include "kovra/core/platform.h"

namespace kovra {

inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Positions the stream; 0 on success, -1 when the position would be
  // negative or the length cannot be had. Drops read-ahead.
  int Seek(int64_t offset, int whence) {
    if (whence != kSeekSet || offset < 0) return SeekOtherwise(offset, whence);
    DropReadAhead();
    position_ = offset;
    return 0;
  }
  int64_t Tell() const { return position_; }
  // The file's length in bytes, or -1 on error. Drops read-ahead; the
  // position stays where it was.
  int64_t Length();

  // Reads count items of size bytes at the position; returns the number of
  // whole items read. The position advances by the bytes read.
  size_t Read(void* buffer, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return TooLarge("read");
    const size_t got = ReadBytes(static_cast<char*>(buffer), size * count);
    return got == size * count ? count : got / size;
  }
  // Writes count items of size bytes at the position (at the end of the file
  // in append mode); returns the number of whole items written.
  size_t Write(const void* buffer, size_t size, size_t count) {
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) return TooLarge("write");
    const size_t done = WriteBytes(static_cast<const char*>(buffer), size * count);
    return done == size * count ? count : done / size;
  }

  // Next byte as 0 to 255, or -1 at the end of the file or on error.
  int Getc();
  // Writes the low byte of c; returns it as 0 to 255, or -1 on error.
  int Putc(int c);
  // Reads at most n - 1 bytes, stopping after a newline, and stores a NUL.
  // Returns buffer, or null when the file ended before any byte or on error
  // (and when n is below 1, where there is no room for the NUL).
  char* Gets(char* buffer, int n);
  // Writes s without its NUL; 0 on success, -1 on error.
  int Puts(const char* s);
  // Formatted write; the number of bytes written, or -1 on error.
  int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int VPrintf(const char* format, va_list args);
  // Output is never buffered, so there is nothing to flush; always 0.
  int Flush() { return 0; }

  bool Error() const { return error_; }
  void ClearError() { error_ = false; }
  // Why the last failed operation failed.
  const Status& LastStatus() const { return status_; }

  bool Readable() const { return flags_.read; }
  bool Writable() const { return flags_.write; }
  // The path the stream was opened with, as given.
  const std::string& Path() const { return path_; }
  PlatformFile& File() { return *file_; }
  // The lock grants of the stream's open file.
  LockGrants& Locks() { return locks_; }

  // Whoever keeps this stream (a record-file object, a text reader) and must
  // learn when CloseAllStreams ends it: CloseAllStreams calls closer(owner)
  // instead of closing the stream itself, and the closer closes the stream
  // through its owner.
  using Closer = void (*)(void* owner);
  void SetCloser(Closer closer, void* owner) {
    closer_ = closer;
    closerOwner_ = owner;
  }
  // Closes the stream through its closer, or directly when it has none.
  void CloseThroughOwner();
  // The next entry of the list of open streams (see FirstOpenStream).
  Stream* Next() const { return next_; }

 private:
  friend Stream* OpenStream(const std::string&, const OpenFlags&, ShareMode, Status*);
  friend int CloseStream(Stream*);
  friend Stream* FirstOpenStream();

  Stream(std::unique_ptr<PlatformFile> file, const OpenFlags& flags, std::string path);
  ~Stream();

  void DropReadAhead() { aheadBegin_ = aheadEnd_ = 0; }
  // Seek from the current position or the end, or to a bad position.
  int SeekOtherwise(int64_t offset, int whence);
  void Fail(const Status& status);
  // Fails a transfer of more bytes than a size_t holds; returns 0.
  size_t TooLarge(const char* what);
  size_t ReadBytes(char* out, size_t n) {
    // Straight from the file when nothing was read ahead (after every seek).
    if (!flags_.read || aheadBegin_ != aheadEnd_) return ReadBytesOtherwise(out, n);
    size_t done = 0;
    const Status s = file_->ReadAt(position_, out, n, &done);
    position_ += int64_t(done);
    if (!s.ok()) Fail(s);
    return done;
  }
  size_t WriteBytes(const char* in, size_t n) {
    if (!flags_.write || flags_.append) return WriteBytesOtherwise(in, n);
    DropReadAhead();
    size_t done = 0;
    const Status s = file_->WriteAt(position_, in, n, &done);
    position_ += int64_t(done);
    if (!s.ok()) Fail(s);
    return done;
  }
  size_t ReadBytesOtherwise(char* out, size_t n);
  size_t WriteBytesOtherwise(const char* in, size_t n);

  std::unique_ptr<PlatformFile> file_;
  OpenFlags flags_;
  std::string path_;
  int64_t position_ = 0;
  bool error_ = false;
  Status status_;
  std::vector<char> ahead_;
  size_t aheadBegin_ = 0;
  size_t aheadEnd_ = 0;
  LockGrants locks_;
  Closer closer_ = nullptr;
  void* closerOwner_ = nullptr;
  Stream* prev_ = nullptr;
  Stream* next_ = nullptr;
};

// Parses a stdio-style mode: "r", "r+", "w", "w+", "a", "a+", each with
// optional "b" or "t" (no text translation on this system), and the library's
// create mode "c+b": reading and writing, the file created when missing and
// never emptied. Returns false for anything else.
bool ParseMode(const char* mode, OpenFlags* flags);

// Opens a stream through the current platform and enters it in the list of
// open streams; null with *why set on failure.
Stream* OpenStream(const std::string& path, const OpenFlags& flags, ShareMode share,
                   Status* why);
// Closes the file, releases its locks and frees the stream; 0, or -1 when
// stream is null.
int CloseStream(Stream* stream);
// The first entry of the list of open streams (null when none is open).
Stream* FirstOpenStream();

}  // namespace kovra
