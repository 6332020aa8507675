// The platform layer: the only code of the library that talks to the
// operating system. Everything above it (streams, locks, record files, text
// files, helpers) goes through Platform and PlatformFile, so a test can put
// its own realisation in place with SetPlatform().
//
// Paths handed to the platform are the installation's own: backslashes or
// slashes as separators, perhaps a drive letter, often upper-cased. The
// POSIX realisation maps them onto the host by the rule docs/decisions.md states
// ("Paths on Linux"): every component is matched ignoring the case of the
// ASCII letters, a component that matches several entries is refused as
// ambiguous, and the existence test, the open and the identity query all
// resolve a path the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kovra/core/status.h"

namespace kovra {

// The sharing modes of the installation's software. Linux has no mandatory
// share modes: both are opened alike, and other processes are held off only
// by the byte-range locks that every participant takes.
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

// What makes a file the same file whatever path reaches it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

enum class LockMode : uint8_t {
  kShared,     // excludes writers only
  kExclusive,  // excludes everyone
};

// The outcome of taking a byte-range lock, one attempt or a whole wait.
enum class LockOutcome : uint8_t {
  kLocked,     // the range is held
  kNotNeeded,  // nothing to lock (locking not in use, or an empty range)
  kBusy,       // another open file holds part of the range (for a wait: for
               // the whole of it)
  kFailed,     // locking cannot work here (no stream, no lock support)
};

// One byte-range lock as the system reports it.
struct LockInfo {
  FileId file;
  int64_t offset = 0;
  int64_t length = 0;  // 0: to the end of the file, however long it grows
  LockMode mode = LockMode::kExclusive;
  bool openFileLock = false;  // an open-file-description lock, else classic
  int pid = 0;                // the holder's process, 0 when it cannot be told
  std::string program;        // the holder's program name, "" when unknown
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
  // Copies up to n bytes at inOffset of this file to outOffset of out, as
  // WriteAt would write them there, inside the system where it can (the
  // bytes are in out, for every process to see, when it returns). *done is
  // less than n only at the end of this file or on an error. Unsupported,
  // with *done telling how many were copied, where the system refuses a
  // copy between these two files (another file system, an old kernel, a
  // file of another realisation): the caller then reads and writes the rest.
  virtual Status CopyTo(PlatformFile& out, int64_t inOffset, int64_t outOffset, size_t n,
                        size_t* done) {
    (void)out, (void)inOffset, (void)outOffset, (void)n;
    *done = 0;
    return Status::Unsupported("copy from " + HostPath() + ": not offered");
  }
  virtual Status Size(int64_t* size) = 0;
  // Cuts or extends the file to size bytes.
  virtual Status Truncate(int64_t size) = 0;

  // One non-blocking attempt at locking [offset, offset + length) in mode;
  // kLocked, kBusy or kFailed. Locks belong to the open file, not to the
  // process, so two open files of one process exclude each other like two
  // processes do. The range may lie beyond the end of the file. A range this
  // file holds already in another mode is converted.
  virtual LockOutcome TryLock(int64_t offset, int64_t length, LockMode mode) = 0;
  // Releases [offset, offset + length) of this open file's locks.
  virtual void Unlock(int64_t offset, int64_t length) = 0;
  // The first lock of another open file that keeps this one from locking
  // [offset, offset + length) in mode, with its holder where the system can
  // tell; NotFound when nothing is in the way.
  virtual Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                             LockInfo* blocker) = 0;

  virtual Status GetModTime(FileTime* time) = 0;
  // Sets the date and time of last modification (the access time is left).
  // The system may refuse it, for instance for a file of another user.
  virtual Status SetModTime(const FileTime& time) = 0;
  virtual Status Identify(FileId* id) = 0;
  // The host path the file was opened by, for messages.
  virtual const std::string& HostPath() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether byte-range locks actually work on this system.
  virtual bool LockingAvailable() = 0;
  // Opens path (an installation path). The file is opened close-on-exec. A
  // file is created only when no entry matches its name ignoring case, and
  // then under the name as given. Only a regular file (or a link to one) is
  // opened: anything else is Invalid, refused without blocking.
  // REQUIRES: flags.read or flags.write.
  //
  // Every call here that takes an installation path keeps to the link rule
  // (MayFollowLink in link_rule.h) for each component, the directories on
  // the way as the file itself: a link is followed only when it belongs to
  // root or to the user the program runs as (its effective uid), or when what
  // it leads to belongs to the link's owner. Any other link is refused,
  // Invalid, never waited for: "PATH: a link owned by user N that leads to a
  // file of user M; not followed" (or "a directory of user M"), before
  // anything is opened, created or emptied there. The drive's directory
  // (KOVRA_DRIVE_X) and the working directory are the operator's own and are
  // taken as they are.
  virtual Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
                      std::unique_ptr<PlatformFile>* file) = 0;
  // Ok when path names one existing file or directory; NotFound, or
  // Ambiguous when a component matches several entries ignoring case, or
  // Invalid for a link the link rule does not follow.
  virtual Status Locate(const std::string& path) = 0;
  // Whether path names an existing file or directory: Locate is ok, or only
  // the last component is ambiguous (then several of that name exist) or a
  // link that is not followed (then something of that name exists, and an
  // open says why it is refused). An ambiguous directory, or a refused link,
  // on the way means nothing can be said to exist.
  virtual bool Exists(const std::string& path) = 0;
  // The host path that path maps to, by the link rule as Open maps it. With
  // forCreate a missing last component is allowed and kept as given.
  virtual Status HostPath(const std::string& path, bool forCreate,
                          std::string* hostPath) = 0;
  // The identity of the file path names, without opening it.
  virtual Status Identify(const std::string& path, FileId* id) = 0;
  virtual Status MakeDirectory(const std::string& path) = 0;
  // Every byte-range lock held on the file, by any process, as far as the
  // system lets this process see.
  virtual Status ListLocks(const FileId& file, std::vector<LockInfo>* locks) = 0;
  virtual void SleepMilliseconds(uint32_t ms) = 0;
  // A clock that only moves forward, in milliseconds from an arbitrary start.
  virtual uint64_t MonotonicMilliseconds() = 0;

  // ---- Directory trees, by host name ----------------------------------------
  // For tools that walk a tree of files (the backup): every entry is reached
  // under the name it was listed as, through the directory that listed it,
  // and nothing here goes through the path rule above. Every platform has
  // the POSIX realisation of these calls (posix_tree.cc) unless it puts its
  // own in place. Names are one component: not empty, no "/". Every
  // Directory passed to a call is one that these calls opened.

  enum class EntryKind : uint8_t {
    kRegular,
    kDirectory,
    kLink,
    kFifo,
    kSocket,
    kCharDevice,
    kBlockDevice,
    kUnknown,  // a listing that does not tell, or a kind the host has beyond these
  };
  struct EntryInfo {
    EntryKind kind = EntryKind::kUnknown;
    uint32_t mode = 0;  // permission bits with the set-id and sticky bits (07777)
    uint32_t owner = 0;  // the owning user's and group's numbers
    uint32_t group = 0;
    int64_t size = 0;
    FileTime modTime;
    FileId id;
  };
  struct DirEntry {
    std::string name;
    EntryKind kind = EntryKind::kUnknown;
  };
  // An open directory; destroying it closes it.
  class Directory {
   public:
    virtual ~Directory() = default;
    // The host path it was opened by (for one opened through a parent, the
    // parent's, "/" and the name), for messages.
    virtual const std::string& HostPath() const = 0;
  };

  // Opens the directory at hostPath, as given. A link on the way is
  // followed only as MayFollowLink (link_rule.h) allows, judged by what it
  // leads to: PermissionDenied, naming the link and both owners, otherwise.
  // Invalid when it is no directory; nothing but a directory is opened.
  virtual Status OpenDirectory(const std::string& hostPath,
                               std::unique_ptr<Directory>* dir);
  // Opens the directory name of parent ("..": the one above it) without
  // following a link: Invalid when name is a link or no directory.
  virtual Status OpenDirectoryAt(Directory& parent, const std::string& name,
                                 std::unique_ptr<Directory>* dir);
  // The entries of dir, "." and ".." left out, in the order the system gives
  // them; kind kUnknown where the listing does not say (ask StatAt).
  virtual Status ListDirectory(Directory& dir, std::vector<DirEntry>* entries);
  // What name in dir is; with followLink, what a link leads to (NotFound for
  // a link that leads nowhere; PermissionDenied for one MayFollowLink does
  // not let this process follow).
  virtual Status StatAt(Directory& dir, const std::string& name, bool followLink,
                        EntryInfo* info);
  // What dir itself is.
  virtual Status StatDirectory(Directory& dir, EntryInfo* info);
  // Opens name of dir for reading only, close-on-exec, following a link only
  // with followLink, and then only as MayFollowLink allows (PermissionDenied
  // otherwise, nothing kept open; the link seen swapped meanwhile is refused
  // the same way). It is opened non-blocking, and never as a controlling
  // terminal, until it is seen to be a regular file, so a FIFO or a device
  // met here cannot stall the caller; anything but a regular file is closed
  // again and answered Invalid. *info tells what was opened, in either case.
  virtual Status OpenFileAt(Directory& dir, const std::string& name, bool followLink,
                            std::unique_ptr<PlatformFile>* file, EntryInfo* info);
  // Creates the file name in dir with the permission bits mode (as the
  // process's umask leaves them) and opens it for writing. Invalid when
  // anything of that name exists, a link included.
  virtual Status CreateFileAt(Directory& dir, const std::string& name, uint32_t mode,
                              std::unique_ptr<PlatformFile>* file);
  // Creates an unnamed regular file in dir with the permission bits mode,
  // open for reading and writing, which LinkFileAt names once the caller has
  // recorded it: a process killed before leaves nothing behind. Unsupported
  // where the file system cannot make one (the caller then creates it named).
  virtual Status CreateUnnamedFileAt(Directory& dir, uint32_t mode,
                                     std::unique_ptr<PlatformFile>* file);
  // Gives a file from CreateUnnamedFileAt the name name in dir; Invalid,
  // nothing replaced, when anything of that name exists.
  // REQUIRES: file came from CreateUnnamedFileAt of this platform.
  virtual Status LinkFileAt(PlatformFile& file, Directory& dir, const std::string& name);
  // Creates the directory name in dir with mode; Invalid when anything of
  // that name exists.
  virtual Status MakeDirectoryAt(Directory& dir, const std::string& name, uint32_t mode);
  // Renames from to to, both in dir, replacing a file to at once for every
  // observer.
  virtual Status RenameAt(Directory& dir, const std::string& from, const std::string& to);
  // Removes the file (not a directory) name of dir.
  virtual Status RemoveAt(Directory& dir, const std::string& name);
  // Sets the permission bits (with set-id and sticky bits) of an open file.
  // REQUIRES: file came from OpenFileAt or CreateFileAt of this platform.
  virtual Status SetFileMode(PlatformFile& file, uint32_t mode);
  // Gives an open file the owner and group numbers given (PermissionDenied
  // where the system lets only the superuser give a file away). The system
  // clears the file's set-id bits as it does.
  // REQUIRES: file came from OpenFileAt or CreateFileAt of this platform.
  virtual Status SetFileOwner(PlatformFile& file, uint32_t owner, uint32_t group);
  // Flushes the file's bytes and times to the disk.
  // REQUIRES: file came from OpenFileAt or CreateFileAt of this platform.
  virtual Status SyncFile(PlatformFile& file);
  // The first offset at or after offset that holds data (hole false) or lies
  // in a hole (hole true; the end of the file counts as one). EndOfFile when
  // there is no data at or after offset; Unsupported where the file system
  // cannot tell, and for files this platform did not open so.
  // REQUIRES: file came from OpenFileAt or CreateFileAt of this platform.
  virtual Status SeekData(PlatformFile& file, int64_t offset, bool hole, int64_t* found);
  virtual Status SetDirectoryMode(Directory& dir, uint32_t mode);
  // As SetFileOwner, for an open directory.
  virtual Status SetDirectoryOwner(Directory& dir, uint32_t owner, uint32_t group);
  // Sets the directory's date and time of last modification (the access time
  // is left).
  virtual Status SetDirectoryTime(Directory& dir, const FileTime& time);
  // Flushes the directory's entries to the disk.
  virtual Status SyncDirectory(Directory& dir);
  // Flushes everything written to the file system that holds dir, every
  // file's bytes and every directory's entries: one flush for a whole tree
  // written there, where flushing each file would cost one wait each. What
  // other programs wrote there is flushed too.
  virtual Status SyncFileSystem(Directory& dir);
  // A host path that leads to dir for as long as it stays open, whatever
  // becomes of the path it was opened by, for code that takes paths.
  // REQUIRES: dir stays open while the path is in use.
  virtual Status ReachPath(Directory& dir, std::string* hostPath);
  // The process's working directory, as a host path.
  virtual Status WorkingDirectory(std::string* hostPath);
  // The user the process acts as (its effective user number), whose own
  // links MayFollowLink lets it follow.
  virtual uint32_t RunningUser();
  // The date and time now (the system's clock, which may step), for names
  // that say when something was made.
  virtual FileTime Now();

  // ---- Host paths and the terminal, for the tools ---------------------------
  // What the operator's tools ask of the host beside the tree calls. These
  // too take host paths as given, never through the path rule, and have a
  // POSIX realisation (posix_tree.cc) that every platform keeps unless it
  // puts its own in place.

  // What hostPath is, as given (from the working directory unless it begins
  // with "/"), without opening it; with followLink what a link leads to:
  // NotFound for a link that leads nowhere, Invalid for a loop of links.
  virtual Status StatPath(const std::string& hostPath, bool followLink, EntryInfo* info);
  // Removes the empty directory name of dir (a link of that name is not
  // followed, and not removed); fails, removing nothing, for a directory
  // that is not empty and for anything but a directory.
  virtual Status RemoveDirectoryAt(Directory& dir, const std::string& name);
  enum class StandardStream : uint8_t { kInput, kOutput, kError };
  // Whether the process's standard stream is a terminal, to be written to
  // as one (a progress line rewritten in place).
  virtual bool IsTerminal(StandardStream stream);

  // ---- Files rewritten in place, by host name --------------------------------
  // Opens the existing file name of dir for reading and writing, close-on-exec,
  // never through a link and never creating it; non-blocking, and never as a
  // controlling terminal, until it is seen to be a regular file, as OpenFileAt.
  // Anything but a regular file is closed again and answered Invalid; *info
  // tells what was opened, in either case. The file locks as Open's files do.
  virtual Status OpenFileForUpdateAt(Directory& dir, const std::string& name,
                                     std::unique_ptr<PlatformFile>* file,
                                     EntryInfo* info);
};

// The POSIX realisation remembers, per process, the directories it has
// listed to match path components, and lists one again only when it may
// have changed (MayRememberListing and MayReuseListing in posix_paths.h).
// scans counts the listings read, reused the remembered ones used instead.
struct PathScanStatistics {
  uint64_t scans = 0;
  uint64_t reused = 0;
};
PathScanStatistics GetPathScanStatistics();
// Forgets every remembered listing and zeroes the counts.
void ForgetPathScans();

// The platform the library uses: the POSIX realisation unless a test has put
// another in place. SetPlatform(nullptr) restores the POSIX realisation.
// REQUIRES: what is passed stays alive while it is in place.
Platform& CurrentPlatform();
void SetPlatform(Platform* platform);
Platform& PosixPlatform();

// Whether the POSIX platform takes classic POSIX record locks (F_SETLK)
// rather than open-file-description locks. It switches by itself, for the
// rest of the process, when the kernel refuses open-file locks (EINVAL for
// a request and for a plain query alike: a kernel without them). Classic
// locks belong to the process: two streams of one file in one program then
// do not exclude each other, and closing either drops the process's locks
// on that file.
bool UsingClassicLocks();
// Makes the POSIX platform take classic locks (true) or open-file locks
// (false) from now on, for the whole process, as the EINVAL fallback does:
// for tests of that fallback, best run in a process of their own.
void UseClassicLocks(bool classic);

}  // namespace kovra
