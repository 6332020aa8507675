// A platform for tests and benchmarks that passes every call to the POSIX
// one, and on request:
//   - counts opens and sleeps;
//   - fails the Nth call of a kind of operation, once or from then on
//     (open, read, write, copy, lock, size, time, sync, opening and listing
//     a directory), a write possibly part way;
//   - keeps a log of the lock, unlock, read and write calls on its files, so
//     a test can see whether a range stayed locked from a read to a write;
//   - runs hooks inside the file operations and the sleeps;
//   - keeps virtual time: a sleep then advances a clock instead of waiting,
//     so that no test waits on the clock.
// It puts itself in place when it is made and puts back what was there
// before when it goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/core/platform.h"

namespace kovra::test {

// A failure armed for one kind of call: the nth call from now (1 = the next
// one) fails, and with `always` every call after it as well.
struct Fault {
  int nth = 0;  // 0: not armed
  bool always = false;
  Status status;
  // For a write: how many bytes reach the file before it fails (a short
  // write, as on a disk that fills up part way).
  size_t partial = 0;
  // For a lock: what the failed attempt answers.
  LockOutcome lockOutcome = LockOutcome::kFailed;
  int seen = 0;
  int fired = 0;

  static Fault Once(int nth, Status status) {
    Fault f;
    f.nth = nth;
    f.status = std::move(status);
    return f;
  }
  static Fault Always(Status status, int from = 1) {
    Fault f = Once(from, std::move(status));
    f.always = true;
    return f;
  }
  // Counts a call; whether it must fail.
  bool Fires() {
    if (nth <= 0) return false;
    ++seen;
    if (seen == nth || (always && seen > nth)) {
      ++fired;
      return true;
    }
    return false;
  }
};

// A file that a test makes up (for instance one held in memory), given to
// the library through ForwardingPlatform::openInstead: locks always granted,
// nothing to truncate, times and identity unremarkable. A test overrides
// what it needs.
class StubFile : public PlatformFile {
 public:
  Status Truncate(int64_t) override { return Status::Ok(); }
  LockOutcome TryLock(int64_t, int64_t, LockMode) override {
    return LockOutcome::kLocked;
  }
  void Unlock(int64_t, int64_t) override {}
  Status FindBlocker(int64_t, int64_t, LockMode, LockInfo*) override {
    return Status::NotFound("no lock in the way");
  }
  Status GetModTime(FileTime*) override { return Status::Ok(); }
  Status SetModTime(const FileTime&) override { return Status::Ok(); }
  Status Identify(FileId* id) override {
    *id = FileId{0, reinterpret_cast<uintptr_t>(this)};
    return Status::Ok();
  }
  const std::string& HostPath() const override { return path_; }

 private:
  std::string path_ = "(memory)";
};

// One call on a file, as the log keeps it.
struct FileEvent {
  enum Kind { kLock, kUnlock, kRead, kWrite } kind;
  std::string path;  // the host path of the file
  int64_t offset;
  int64_t length;
  LockMode mode;  // for kLock
};

class ForwardingPlatform : public Platform {
 public:
  ForwardingPlatform() : previous_(&CurrentPlatform()) { SetPlatform(this); }
  ~ForwardingPlatform() override {
    SetPlatform(previous_ == &PosixPlatform() ? nullptr : previous_);
  }
  ForwardingPlatform(const ForwardingPlatform&) = delete;
  ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

  int opens = 0;   // every Open, the failed ones too
  int sleeps = 0;  // every SleepMilliseconds
  uint64_t sleptMs = 0;

  Fault openFault;
  Fault readFault;
  Fault writeFault;
  // For CopyTo, before anything is logged or hooked: with
  // Status::Unsupported, the system refusing to copy between the files.
  Fault copyFault;
  Fault lockFault;
  Fault sizeFault;
  Fault setModTimeFault;

  // With virtualTime, SleepMilliseconds only advances the clock that
  // MonotonicMilliseconds reads.
  bool virtualTime = false;

  // The lock, unlock, read and write calls on this platform's files, while
  // logging is true.
  bool logging = false;
  std::vector<FileEvent> log;
  // The log's events on files whose host path ends in suffix.
  std::vector<FileEvent> EventsOn(const std::string& suffix) const {
    std::vector<FileEvent> events;
    for (const FileEvent& e : log) {
      if (e.path.size() >= suffix.size() &&
          e.path.compare(e.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        events.push_back(e);
      }
    }
    return events;
  }
  // Whether, on the file whose host path ends in suffix, byte offset was
  // given back (unlocked) between the first read that covers it and the
  // last write that covers it: the sign of a read-modify-write that was not
  // held. Also false when there was no such read or write.
  bool UnlockedBetweenReadAndWrite(const std::string& suffix, int64_t offset) const {
    const std::vector<FileEvent> events = EventsOn(suffix);
    auto covers = [&](const FileEvent& e) {
      return e.offset <= offset && offset < e.offset + e.length;
    };
    size_t firstRead = events.size(), lastWrite = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == FileEvent::kRead && covers(events[i]) &&
          firstRead == events.size()) {
        firstRead = i;
      }
      if (events[i].kind == FileEvent::kWrite && covers(events[i])) lastWrite = i;
    }
    if (firstRead == events.size() || lastWrite == events.size()) return false;
    for (size_t i = firstRead; i < lastWrite; ++i) {
      if (events[i].kind == FileEvent::kUnlock && covers(events[i])) return true;
    }
    return false;
  }

  // Hooks on the files this platform opens, each run before the call is
  // passed on (and before an armed fault), except afterUnlock. path is the
  // host path of the file.
  using TransferHook =
      std::function<void(const std::string& path, int64_t offset, size_t n)>;
  using RangeHook =
      std::function<void(const std::string& path, int64_t offset, int64_t length)>;
  TransferHook onRead;
  TransferHook onWrite;
  RangeHook onLock;
  RangeHook onUnlock;
  RangeHook afterUnlock;
  std::function<void(const std::string& path)> onSetModTime;
  // Run at every sleep, with the sleep's length: where a test hands off to
  // another process (for instance releases a lock that its child holds).
  std::function<void(uint32_t ms)> onSleep;
  // When this gives a file, Open takes it in place of the file at path (for
  // files held in memory); the hooks still run on it.
  std::function<std::unique_ptr<PlatformFile>(const std::string& path)> openInstead;

  bool LockingAvailable() override { return Base().LockingAvailable(); }
  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    ++opens;
    if (openFault.Fires()) return openFault.status;
    std::unique_ptr<PlatformFile> inner = openInstead ? openInstead(path) : nullptr;
    if (!inner) {
      Status s = Base().Open(path, flags, share, &inner);
      if (!s.ok()) return s;
    }
    *file = std::make_unique<File>(std::move(inner), this);
    return Status::Ok();
  }
  Status Locate(const std::string& path) override { return Base().Locate(path); }
  bool Exists(const std::string& path) override { return Base().Exists(path); }
  Status HostPath(const std::string& path, bool forCreate, std::string* host) override {
    return Base().HostPath(path, forCreate, host);
  }
  Status Identify(const std::string& path, FileId* id) override {
    return Base().Identify(path, id);
  }
  Status MakeDirectory(const std::string& path) override {
    return Base().MakeDirectory(path);
  }
  Status ListLocks(const FileId& file, std::vector<LockInfo>* locks) override {
    return Base().ListLocks(file, locks);
  }
  void SleepMilliseconds(uint32_t ms) override {
    ++sleeps;
    sleptMs += ms;
    if (onSleep) onSleep(ms);
    if (virtualTime) {
      now_ += ms;
    } else {
      Base().SleepMilliseconds(ms);
    }
  }
  uint64_t MonotonicMilliseconds() override {
    return virtualTime ? now_ : Base().MonotonicMilliseconds();
  }

  // The tree calls, passed on; the files they open are this platform's
  // files, with their faults and hooks. syncFault fails SyncFile,
  // directoryFault OpenDirectory and OpenDirectoryAt, listFault
  // ListDirectory; the directories opened and listed are counted.
  Fault syncFault;
  Fault directoryFault;
  Fault listFault;
  int directoryOpens = 0;
  int listings = 0;
  Status OpenDirectory(const std::string& hostPath,
                       std::unique_ptr<Directory>* dir) override {
    ++directoryOpens;
    if (directoryFault.Fires()) return directoryFault.status;
    return Base().OpenDirectory(hostPath, dir);
  }
  Status OpenDirectoryAt(Directory& parent, const std::string& name,
                         std::unique_ptr<Directory>* dir) override {
    ++directoryOpens;
    if (directoryFault.Fires()) return directoryFault.status;
    return Base().OpenDirectoryAt(parent, name, dir);
  }
  Status ListDirectory(Directory& dir, std::vector<DirEntry>* entries) override {
    ++listings;
    if (listFault.Fires()) {
      entries->clear();
      return listFault.status;
    }
    return Base().ListDirectory(dir, entries);
  }
  Status StatAt(Directory& dir, const std::string& name, bool followLink,
                EntryInfo* info) override {
    return Base().StatAt(dir, name, followLink, info);
  }
  Status StatDirectory(Directory& dir, EntryInfo* info) override {
    return Base().StatDirectory(dir, info);
  }
  Status OpenFileAt(Directory& dir, const std::string& name, bool followLink,
                    std::unique_ptr<PlatformFile>* file, EntryInfo* info) override {
    ++opens;
    if (openFault.Fires()) return openFault.status;
    std::unique_ptr<PlatformFile> inner;
    if (Status s = Base().OpenFileAt(dir, name, followLink, &inner, info); !s.ok()) return s;
    *file = std::make_unique<File>(std::move(inner), this);
    return Status::Ok();
  }
  Status CreateFileAt(Directory& dir, const std::string& name, uint32_t mode,
                      std::unique_ptr<PlatformFile>* file) override {
    ++opens;
    if (openFault.Fires()) return openFault.status;
    std::unique_ptr<PlatformFile> inner;
    if (Status s = Base().CreateFileAt(dir, name, mode, &inner); !s.ok()) return s;
    *file = std::make_unique<File>(std::move(inner), this);
    return Status::Ok();
  }
  Status CreateUnnamedFileAt(Directory& dir, uint32_t mode,
                             std::unique_ptr<PlatformFile>* file) override {
    ++opens;
    if (openFault.Fires()) return openFault.status;
    std::unique_ptr<PlatformFile> inner;
    if (Status s = Base().CreateUnnamedFileAt(dir, mode, &inner); !s.ok()) return s;
    *file = std::make_unique<File>(std::move(inner), this);
    return Status::Ok();
  }
  Status LinkFileAt(PlatformFile& file, Directory& dir, const std::string& name) override {
    return Base().LinkFileAt(Unwrapped(file), dir, name);
  }
  Status MakeDirectoryAt(Directory& dir, const std::string& name, uint32_t mode) override {
    return Base().MakeDirectoryAt(dir, name, mode);
  }
  Status RenameAt(Directory& dir, const std::string& from, const std::string& to) override {
    return Base().RenameAt(dir, from, to);
  }
  Status RemoveAt(Directory& dir, const std::string& name) override {
    return Base().RemoveAt(dir, name);
  }
  Status SetFileMode(PlatformFile& file, uint32_t mode) override {
    return Base().SetFileMode(Unwrapped(file), mode);
  }
  Status SetFileOwner(PlatformFile& file, uint32_t owner, uint32_t group) override {
    return Base().SetFileOwner(Unwrapped(file), owner, group);
  }
  Status SyncFile(PlatformFile& file) override {
    ++fileSyncs;
    if (syncFault.Fires()) return syncFault.status;
    return Base().SyncFile(Unwrapped(file));
  }
  Status SeekData(PlatformFile& file, int64_t offset, bool hole, int64_t* found) override {
    return Base().SeekData(Unwrapped(file), offset, hole, found);
  }
  Status SetDirectoryMode(Directory& dir, uint32_t mode) override {
    return Base().SetDirectoryMode(dir, mode);
  }
  Status SetDirectoryTime(Directory& dir, const FileTime& time) override {
    return Base().SetDirectoryTime(dir, time);
  }
  Status SyncDirectory(Directory& dir) override {
    ++directorySyncs;
    return Base().SyncDirectory(dir);
  }
  // The flushes asked for, counted: of files, of directories, of file systems.
  int fileSyncs = 0;
  int directorySyncs = 0;
  int fileSystemSyncs = 0;
  Status SyncFileSystem(Directory& dir) override {
    ++fileSystemSyncs;
    if (syncFault.Fires()) return syncFault.status;
    return Base().SyncFileSystem(dir);
  }
  Status ReachPath(Directory& dir, std::string* hostPath) override {
    return Base().ReachPath(dir, hostPath);
  }
  Status WorkingDirectory(std::string* hostPath) override {
    return Base().WorkingDirectory(hostPath);
  }
  Status StatPath(const std::string& hostPath, bool followLink,
                  EntryInfo* info) override {
    return Base().StatPath(hostPath, followLink, info);
  }
  // Files rewritten in place, passed on as the tree calls are.
  Status OpenFileForUpdateAt(Directory& dir, const std::string& name,
                             std::unique_ptr<PlatformFile>* file, EntryInfo* info) override {
    ++opens;
    if (openFault.Fires()) return openFault.status;
    std::unique_ptr<PlatformFile> inner;
    if (Status s = Base().OpenFileForUpdateAt(dir, name, &inner, info); !s.ok()) return s;
    *file = std::make_unique<File>(std::move(inner), this);
    return Status::Ok();
  }
  Status RemoveDirectoryAt(Directory& dir, const std::string& name) override {
    return Base().RemoveDirectoryAt(dir, name);
  }
  // With terminal set, IsTerminal answers it for every stream instead of
  // asking the system.
  std::optional<bool> terminal;
  bool IsTerminal(StandardStream stream) override {
    return terminal ? *terminal : Base().IsTerminal(stream);
  }
  // The file a file of this platform passes its calls to.
  static PlatformFile& Unwrapped(PlatformFile& file);

 private:
  static Platform& Base() { return PosixPlatform(); }

  void Log(FileEvent::Kind kind, const std::string& path, int64_t offset, int64_t length,
           LockMode mode = LockMode::kExclusive) {
    if (logging) log.push_back({kind, path, offset, length, mode});
  }

  class File final : public PlatformFile {
   public:
    File(std::unique_ptr<PlatformFile> inner, ForwardingPlatform* owner)
        : inner_(std::move(inner)), owner_(owner) {}

    Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
      owner_->Log(FileEvent::kRead, HostPath(), offset, int64_t(n));
      if (owner_->onRead) owner_->onRead(HostPath(), offset, n);
      if (owner_->readFault.Fires()) {
        *done = 0;
        return owner_->readFault.status;
      }
      return inner_->ReadAt(offset, buffer, n, done);
    }
    Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
      owner_->Log(FileEvent::kWrite, HostPath(), offset, int64_t(n));
      if (owner_->onWrite) owner_->onWrite(HostPath(), offset, n);
      if (owner_->writeFault.Fires()) {
        *done = 0;
        const size_t partial = std::min(owner_->writeFault.partial, n);
        if (partial > 0) (void)inner_->WriteAt(offset, buffer, partial, done);
        return owner_->writeFault.status;
      }
      return inner_->WriteAt(offset, buffer, n, done);
    }
    // A copy reads this file and writes out: it is logged and hooked as a
    // read and a write, with their faults, before it is passed on.
    Status CopyTo(PlatformFile& out, int64_t inOffset, int64_t outOffset, size_t n,
                  size_t* done) override {
      *done = 0;
      if (owner_->copyFault.Fires()) return owner_->copyFault.status;
      File* target = dynamic_cast<File*>(&out);
      PlatformFile& innerOut = target ? *target->inner_ : out;
      owner_->Log(FileEvent::kRead, HostPath(), inOffset, int64_t(n));
      if (owner_->onRead) owner_->onRead(HostPath(), inOffset, n);
      if (owner_->readFault.Fires()) return owner_->readFault.status;
      owner_->Log(FileEvent::kWrite, out.HostPath(), outOffset, int64_t(n));
      if (owner_->onWrite) owner_->onWrite(out.HostPath(), outOffset, n);
      if (owner_->writeFault.Fires()) {
        const size_t partial = std::min(owner_->writeFault.partial, n);
        if (partial > 0) (void)Copy(innerOut, inOffset, outOffset, partial, done);
        return owner_->writeFault.status;
      }
      return Copy(innerOut, inOffset, outOffset, n, done);
    }
    Status Size(int64_t* size) override {
      if (owner_->sizeFault.Fires()) return owner_->sizeFault.status;
      return inner_->Size(size);
    }
    Status Truncate(int64_t size) override { return inner_->Truncate(size); }
    LockOutcome TryLock(int64_t offset, int64_t length, LockMode mode) override {
      if (owner_->onLock) owner_->onLock(HostPath(), offset, length);
      if (owner_->lockFault.Fires()) return owner_->lockFault.lockOutcome;
      const LockOutcome outcome = inner_->TryLock(offset, length, mode);
      if (outcome == LockOutcome::kLocked) {
        owner_->Log(FileEvent::kLock, HostPath(), offset, length, mode);
      }
      return outcome;
    }
    void Unlock(int64_t offset, int64_t length) override {
      owner_->Log(FileEvent::kUnlock, HostPath(), offset, length);
      if (owner_->onUnlock) owner_->onUnlock(HostPath(), offset, length);
      inner_->Unlock(offset, length);
      if (owner_->afterUnlock) owner_->afterUnlock(HostPath(), offset, length);
    }
    Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                       LockInfo* blocker) override {
      return inner_->FindBlocker(offset, length, mode, blocker);
    }
    Status GetModTime(FileTime* time) override { return inner_->GetModTime(time); }
    Status SetModTime(const FileTime& time) override {
      if (owner_->onSetModTime) owner_->onSetModTime(HostPath());
      if (owner_->setModTimeFault.Fires()) return owner_->setModTimeFault.status;
      return inner_->SetModTime(time);
    }
    Status Identify(FileId* id) override { return inner_->Identify(id); }
    const std::string& HostPath() const override { return inner_->HostPath(); }
    PlatformFile& Inner() { return *inner_; }

   private:
    // The copy passed on. Where the inner files refuse it (a file held in
    // memory, another file system) the bytes are read and written here, so
    // that the hooks above ran once for the bytes that moved.
    Status Copy(PlatformFile& innerOut, int64_t inOffset, int64_t outOffset, size_t n,
                size_t* done) {
      const Status s = inner_->CopyTo(innerOut, inOffset, outOffset, n, done);
      if (!s.IsUnsupported()) return s;
      std::vector<char> buffer(n - *done);
      size_t got = 0;
      if (Status r = inner_->ReadAt(inOffset + int64_t(*done), buffer.data(),
                                    buffer.size(), &got);
          !r.ok()) {
        return r;
      }
      size_t put = 0;
      const Status w =
          innerOut.WriteAt(outOffset + int64_t(*done), buffer.data(), got, &put);
      *done += put;
      return w;
    }

    std::unique_ptr<PlatformFile> inner_;
    ForwardingPlatform* owner_;
  };

  Platform* previous_;
  uint64_t now_ = 1000;
};

inline PlatformFile& ForwardingPlatform::Unwrapped(PlatformFile& file) {
  auto* mine = dynamic_cast<File*>(&file);
  return mine ? mine->Inner() : file;
}

}  // namespace kovra::test
