// A platform that passes everything to the POSIX one but counts sleeps and
// opens, and can be told to fail opens or writes, for the failure paths.
#pragma once

#include <memory>
#include <string>

#include "core/platform.h"

namespace kovra::test {

// Stands in as the platform from construction to destruction and hands its calls on to the POSIX
// one. A file opened through it is wrapped in a File that points back here, so the switches can be
// set at any time, even for files already open. Such files must not outlive this object.
class FaultPlatform : public Platform {
 public:
  FaultPlatform() { SetPlatform(this); }
  ~FaultPlatform() override { SetPlatform(nullptr); }

  int sleeps = 0;
  int opens = 0;
  ErrorKind failOpensWith = ErrorKind::kNone;  // every open fails so
  bool failWrites = false;                      // every write fails (disk full)

  bool LockingAvailable() override { return base_.LockingAvailable(); }
  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    // Counted before the injected failure, so refused opens count as well.
    ++opens;
    // Returns before the POSIX platform is asked, so an injected failure creates or truncates
    // nothing on disk and leaves *file as it was.
    if (failOpensWith != ErrorKind::kNone) return Status(failOpensWith, "injected");
    Status s = base_.Open(path, flags, share, file);
    // The wrapper takes over the real file before reset() puts the wrapper in its place.
    if (s.ok()) file->reset(new File(std::move(*file), this));
    return s;
  }
  bool Exists(const std::string& path) override { return base_.Exists(path); }
  Status HostPath(const std::string& path, bool forCreate, std::string* host) override {
    return base_.HostPath(path, forCreate, host);
  }
  Status MakeDirectory(const std::string& path) override { return base_.MakeDirectory(path); }
  Status Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return base_.Remove(path); }
  void SleepMilliseconds(uint32_t ms) override {
    ++sleeps;
    base_.SleepMilliseconds(ms);
  }

 private:
  class File : public PlatformFile {
   public:
    File(std::unique_ptr<PlatformFile> inner, FaultPlatform* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    Status ReadAt(int64_t o, void* b, size_t n, size_t* d) override {
      return inner_->ReadAt(o, b, n, d);
    }
    Status WriteAt(int64_t o, const void* b, size_t n, size_t* d) override {
      // Looked up through the owner at each write, so a test can open a file first and fill the
      // disk later. Nothing reaches the inner file, and the count reports zero bytes.
      if (owner_->failWrites) {
        *d = 0;
        return Status(ErrorKind::kNoSpace, "injected: no space left on device");
      }
      return inner_->WriteAt(o, b, n, d);
    }
    Status Size(int64_t* s) override { return inner_->Size(s); }
    LockAttempt TryLock(int64_t o, int64_t l) override { return inner_->TryLock(o, l); }
    void Unlock(int64_t o, int64_t l) override { inner_->Unlock(o, l); }
    Status GetModTime(FileTime* t) override { return inner_->GetModTime(t); }
    Status SetModTime(const FileTime& t) override { return inner_->SetModTime(t); }

   private:
    std::unique_ptr<PlatformFile> inner_;
    // Not owned; read on each write.
    FaultPlatform* owner_;
  };

  Platform& base_ = PosixPlatform();
};

}  // namespace kovra::test
