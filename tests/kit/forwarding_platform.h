// A platform for tests and benchmarks that passes every call to the POSIX
// one, counting opens and sleeps, running hooks inside the file operations
// and failing opens, writes or time changes on request. It puts itself in
// place when it is made and puts back what was there before when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/platform.h"

namespace kovra::test {

class ForwardingPlatform : public Platform {
 public:
  ForwardingPlatform() : previous_(&CurrentPlatform()) { SetPlatform(this); }
  ~ForwardingPlatform() override {
    SetPlatform(previous_ == &PosixPlatform() ? nullptr : previous_);
  }
  ForwardingPlatform(const ForwardingPlatform&) = delete;
  ForwardingPlatform& operator=(const ForwardingPlatform&) = delete;

  int opens = 0;                               // every Open, the failed ones too
  int sleeps = 0;                              // every SleepMilliseconds
  ErrorKind failOpensWith = ErrorKind::kNone;  // every open fails so
  bool failWrites = false;      // every write fails as on a full disk, writing nothing
  bool failSetModTime = false;  // every SetModTime is refused, as for another's file

  // Hooks on the files this platform opens, each run before the call is
  // passed on (and before the failure asked for above), except afterUnlock.
  // path is the one the file was opened by.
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
  // When this gives a file, Open takes it in place of the file at path (for
  // files held in memory); the hooks still run on it.
  std::function<std::unique_ptr<PlatformFile>(const std::string& path)> openInstead;

  bool LockingAvailable() override { return Base().LockingAvailable(); }
  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    ++opens;
    if (failOpensWith != ErrorKind::kNone) return Status(failOpensWith, "injected");
    std::unique_ptr<PlatformFile> inner = openInstead ? openInstead(path) : nullptr;
    if (!inner) {
      Status s = Base().Open(path, flags, share, &inner);
      if (!s.ok()) return s;
    }
    *file = std::make_unique<File>(std::move(inner), this, path);
    return Status::Ok();
  }
  bool Exists(const std::string& path) override { return Base().Exists(path); }
  Status HostPath(const std::string& path, bool forCreate, std::string* host) override {
    return Base().HostPath(path, forCreate, host);
  }
  Status MakeDirectory(const std::string& path) override {
    return Base().MakeDirectory(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return Base().Rename(from, to);
  }
  Status Remove(const std::string& path) override { return Base().Remove(path); }
  void SleepMilliseconds(uint32_t ms) override {
    ++sleeps;
    Base().SleepMilliseconds(ms);
  }

 private:
  static Platform& Base() { return PosixPlatform(); }

  class File final : public PlatformFile {
   public:
    File(std::unique_ptr<PlatformFile> inner, ForwardingPlatform* owner, std::string path)
        : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}

    Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
      if (owner_->onRead) owner_->onRead(path_, offset, n);
      return inner_->ReadAt(offset, buffer, n, done);
    }
    Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
      if (owner_->onWrite) owner_->onWrite(path_, offset, n);
      if (owner_->failWrites) {
        *done = 0;
        return Status(ErrorKind::kNoSpace, "injected: no space left on device");
      }
      return inner_->WriteAt(offset, buffer, n, done);
    }
    Status Size(int64_t* size) override { return inner_->Size(size); }
    LockAttempt TryLock(int64_t offset, int64_t length) override {
      if (owner_->onLock) owner_->onLock(path_, offset, length);
      return inner_->TryLock(offset, length);
    }
    void Unlock(int64_t offset, int64_t length) override {
      if (owner_->onUnlock) owner_->onUnlock(path_, offset, length);
      inner_->Unlock(offset, length);
      if (owner_->afterUnlock) owner_->afterUnlock(path_, offset, length);
    }
    Status GetModTime(FileTime* time) override { return inner_->GetModTime(time); }
    Status SetModTime(const FileTime& time) override {
      if (owner_->onSetModTime) owner_->onSetModTime(path_);
      if (owner_->failSetModTime)
        return Status(ErrorKind::kAccess, "injected: not the owner");
      return inner_->SetModTime(time);
    }

   private:
    std::unique_ptr<PlatformFile> inner_;
    ForwardingPlatform* owner_;
    std::string path_;
  };

  Platform* previous_;
};

}  // namespace kovra::test
