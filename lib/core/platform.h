// The platform layer: the only code of the library that talks to the
// operating system. Everything above it (streams, record files, text files,
// helpers) goes through Platform and PlatformFile, so a test can put a
// fault-injecting realisation in place with SetPlatform().
//
// Paths handed to the platform are the installation's own paths: backslashes
// or slashes as separators, possibly a drive letter, often upper-cased. The
// POSIX realisation maps them onto the host:
//   - "\" and "/" both separate components; empty components are skipped;
//   - a leading "X:" is the host directory named by the environment variable
//     KOVRA_DRIVE_X (X in upper case, so "c:" and "C:" are one drive); an
//     unmapped drive is a path that does not exist;
//   - a path beginning with a separator is absolute, any other is relative to
//     the working directory;
//   - each component is looked up as given first, then by a scan of its
//     directory that ignores the case of the ASCII letters. When the scan
//     finds several entries that differ only in case, the path is refused as
//     ambiguous (ErrorKind::kAmbiguous) instead of taking whichever the
//     directory lists first;
//   - a file that is created gets the last component's name as given, and
//     only after the scan found no case variant of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kovra {

// What kind of failure a platform call met; errno is folded into one of these
// in one place (the POSIX realisation), so callers never look at errno.
enum class ErrorKind {
  kNone,
  kNotFound,   // no such file, no such directory, unmapped drive
  kAmbiguous,  // several directory entries match a component ignoring case
  kAccess,     // permission denied, or the file is held by someone else
  kNoHandles,  // the process or the system has no descriptor left
  kInvalid,    // a request that can never succeed (bad mode, is a directory)
  kNoSpace,    // the disk or a quota is full
  kIo,         // any other input or output failure
};

// Result of a platform call: ok, or a kind and a message for people.
class Status {
 public:
  Status() = default;
  Status(ErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
};

// The sharing modes of the installation's software. Linux has no mandatory
// share modes: both are opened the same way, and other processes are held
// off only by the byte-range locks that every participant takes.
enum class ShareMode : uint8_t {
  kDenyNone = 0x40,   // others may read and write while the file is open
  kDenyWrite = 0x20,  // others may read only (not enforceable on Linux)
};

// How a file is opened; the stdio-style mode strings map onto this.
struct OpenFlags {
  bool read = false;
  bool write = false;
  bool create = false;    // create the file when it is missing
  bool truncate = false;  // empty an existing file
  bool append = false;    // every write goes to the end of the file
};

// Date and time of last modification, to the nanosecond.
struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

enum class LockAttempt {
  kLocked,  // the range is now locked by this open file
  kBusy,    // some other open file holds part of the range; try again later
  kFailed,  // locking cannot work here (no lock support, bad descriptor)
};

// One open file. Destroying it closes it, which releases every lock it holds.
class PlatformFile {
 public:
  virtual ~PlatformFile() = default;

  // Reads up to n bytes at offset. *done is less than n only at the end of
  // the file or on an error.
  virtual Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) = 0;
  // Writes all n bytes at offset, growing the file as needed; *done tells how
  // many reached the file when it fails part way.
  virtual Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) = 0;
  virtual Status Size(int64_t* size) = 0;

  // One non-blocking attempt at locking [offset, offset + length). The lock
  // is exclusive on a file open for writing and shared on a file open only
  // for reading (a shared lock still excludes every writer). Locks belong to
  // the open file, not to the process, so two open files of one process
  // exclude each other like two processes do. The range may lie beyond the
  // end of the file.
  virtual LockAttempt TryLock(int64_t offset, int64_t length) = 0;
  // Releases [offset, offset + length) of this open file's locks.
  virtual void Unlock(int64_t offset, int64_t length) = 0;

  virtual Status GetModTime(FileTime* time) = 0;
  // Sets the date and time of last modification (the access time is left).
  // The system may refuse it, for instance for a file of another user.
  virtual Status SetModTime(const FileTime& time) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether byte-range locks actually work on this system.
  virtual bool LockingAvailable() = 0;
  // Opens path (an installation path, mapped as described above). The file
  // is opened close-on-exec.
  virtual Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
                      std::unique_ptr<PlatformFile>* file) = 0;
  // Whether path names an existing file or directory. A path whose last
  // component matches several entries ignoring case counts as existing.
  virtual bool Exists(const std::string& path) = 0;
  // The host path that path maps to. With forCreate a missing last component
  // is allowed and kept as given.
  virtual Status HostPath(const std::string& path, bool forCreate,
                          std::string* hostPath) = 0;
  virtual Status MakeDirectory(const std::string& path) = 0;
  // Replaces to by from in one step (both mapped as above).
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  virtual void SleepMilliseconds(uint32_t ms) = 0;
};

// The platform the library uses: the POSIX realisation unless a test has put
// another in place. SetPlatform(nullptr) restores the POSIX realisation. The
// caller keeps ownership of what it passes and must keep it alive while it is
// in place.
Platform& CurrentPlatform();
void SetPlatform(Platform* platform);
Platform& PosixPlatform();

}  // namespace kovra
