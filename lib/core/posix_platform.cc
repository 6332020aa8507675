// POSIX realisation of the platform layer: open files and the platform object.
// The path mapping lives in posix_paths.cc, the byte-range locks in
// posix_locks.cc; errno becomes a Status in StatusFromErrno(), and in
// PosixFile::CopyTo for a copy the system refuses, and nowhere else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/posix_errors.h"
#include "kovra/core/posix_locks.h"
#include "kovra/core/posix_paths.h"

namespace kovra {
namespace {

class PosixFile final : public PlatformFile {
 public:
  PosixFile(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~PosixFile() override { ::close(fd_); }

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    // Almost every read is whole at the first call; the rest is kept out of
    // line, so that this part needs no registers saved.
    const ssize_t first = n == 0 ? 0 : ::pread(fd_, buffer, n, static_cast<off_t>(offset));
    if (first >= 0 && size_t(first) == n) [[likely]] {
      *done = n;
      return Status::Ok();
    }
    return ReadRest(offset, buffer, n, first, done);
  }

  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    const ssize_t first = n == 0 ? 0 : ::pwrite(fd_, buffer, n, static_cast<off_t>(offset));
    if (first >= 0 && size_t(first) == n) [[likely]] {
      *done = n;
      return Status::Ok();
    }
    return WriteRest(offset, buffer, n, first, done);
  }

  Status CopyTo(PlatformFile& out, int64_t inOffset, int64_t outOffset, size_t n,
                size_t* done) override {
    *done = 0;
    auto* target = dynamic_cast<PosixFile*>(&out);
    if (target == nullptr) return Status::Unsupported("copy to " + out.HostPath());
    while (*done < n) {
      loff_t from = static_cast<loff_t>(inOffset + int64_t(*done));
      loff_t to = static_cast<loff_t>(outOffset + int64_t(*done));
      const ssize_t r = ::copy_file_range(fd_, &from, target->fd_, &to, n - *done, 0);
      if (r < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        const std::string context = "copy " + host_ + " to " + target->host_;
        // The call is refused, not failed: another file system, an old
        // kernel or a filter that does not know it, a file it cannot serve.
        if (err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL ||
            err == EBADF || err == EPERM || err == EOVERFLOW) {
          return Status::Unsupported(context + ": " + std::strerror(err));
        }
        return StatusFromErrno(err, context);
      }
      if (r == 0) break;
      *done += size_t(r);
    }
    return Status::Ok();
  }

  Status Size(int64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return StatusFromErrno(errno, "stat " + host_);
    *size = st.st_size;
    return Status::Ok();
  }

  Status Truncate(int64_t size) override {
    int r;
    do {
      r = ::ftruncate(fd_, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0 ? Status::Ok() : StatusFromErrno(errno, "truncate " + host_);
  }

  LockOutcome TryLock(int64_t offset, int64_t length, LockMode mode) override {
    const int err = posix::SetLock(fd_, posix::LockType(mode), offset, length);
    if (err == 0) return LockOutcome::kLocked;
    if (err == EAGAIN || err == EACCES) return LockOutcome::kBusy;
    return LockOutcome::kFailed;
  }

  void Unlock(int64_t offset, int64_t length) override {
    posix::SetLock(fd_, F_UNLCK, offset, length);
  }

  Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                     LockInfo* blocker) override {
    return posix::FindBlocker(fd_, host_, offset, length, mode, blocker);
  }

  Status GetModTime(FileTime* time) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return StatusFromErrno(errno, "stat " + host_);
    time->seconds = st.st_mtim.tv_sec;
    time->nanoseconds = int32_t(st.st_mtim.tv_nsec);
    return Status::Ok();
  }

  Status SetModTime(const FileTime& time) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time_t(time.seconds);
    times[1].tv_nsec = time.nanoseconds;
    if (::futimens(fd_, times) != 0) return StatusFromErrno(errno, "set time of " + host_);
    return Status::Ok();
  }

  Status Identify(FileId* id) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return StatusFromErrno(errno, "stat " + host_);
    id->device = st.st_dev;
    id->inode = st.st_ino;
    return Status::Ok();
  }

  const std::string& HostPath() const override { return host_; }

 private:
  // ReadAt after a first pread that moved first bytes (or failed) of n.
  [[gnu::noinline]] Status ReadRest(int64_t offset, void* buffer, size_t n, ssize_t first,
                                    size_t* done) {
    *done = first > 0 ? size_t(first) : 0;
    if (first == 0) return Status::Ok();
    if (first < 0 && errno != EINTR) return StatusFromErrno(errno, "read " + host_);
    auto* out = static_cast<char*>(buffer);
    while (*done < n) {
      ssize_t r = ::pread(fd_, out + *done, n - *done,
                          static_cast<off_t>(offset + int64_t(*done)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno, "read " + host_);
      }
      if (r == 0) break;
      *done += size_t(r);
    }
    return Status::Ok();
  }

  // WriteAt after a first pwrite that moved first bytes (or failed) of n.
  [[gnu::noinline]] Status WriteRest(int64_t offset, const void* buffer, size_t n,
                                     ssize_t first, size_t* done) {
    *done = first > 0 ? size_t(first) : 0;
    if (first < 0 && errno != EINTR) return StatusFromErrno(errno, "write " + host_);
    if (first == 0 && n > 0) return Status::IoError("write " + host_ + ": no progress");
    auto* in = static_cast<const char*>(buffer);
    while (*done < n) {
      ssize_t w = ::pwrite(fd_, in + *done, n - *done,
                           static_cast<off_t>(offset + int64_t(*done)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return StatusFromErrno(errno, "write " + host_);
      }
      if (w == 0) return Status::IoError("write " + host_ + ": no progress");
      *done += size_t(w);
    }
    return Status::Ok();
  }

  const int fd_;
  const std::string host_;
};

Status NotRegular(const std::string& context) {
  return Status::Invalid(context + ": not a regular file");
}

// Ok for a regular file; a directory is refused as EISDIR says it, anything
// else as not a regular file.
Status RegularFileOnly(const struct stat& st, const std::string& context) {
  if (S_ISREG(st.st_mode)) return Status::Ok();
  if (S_ISDIR(st.st_mode)) return StatusFromErrno(EISDIR, context);
  return NotRegular(context);
}

class Posix final : public Platform {
 public:
  bool LockingAvailable() override { return posix::ProbeLocking(); }

  Status Open(const std::string& path, const OpenFlags& flags, ShareMode,
              std::unique_ptr<PlatformFile>* file) override {
    posix::MappedPath mapped;
    if (Status s = posix::MapPath(path, flags.create, &mapped); !s.ok()) return s;
    const std::string context = "open " + mapped.host;
    // A FIFO, device or socket is refused before it is opened where the
    // listing tells it: opening one may block for good, or act (a tape, a
    // watchdog). What a link leads to is looked at by the walk.
    if (mapped.last == posix::ListedKind::kDirectory) return StatusFromErrno(EISDIR, context);
    if (mapped.last == posix::ListedKind::kOther) return NotRegular(context);
    // Non-blocking until the descriptor is known to be a regular file, since
    // the name may be replaced between the look and the open; an open that
    // a lease would hold up fails as busy instead, and is waited for.
    int oflags = O_CLOEXEC | O_NONBLOCK;
    if (flags.read && flags.write) {
      oflags |= O_RDWR;
    } else if (flags.write) {
      oflags |= O_WRONLY;
    } else {
      oflags |= O_RDONLY;
    }
    if (flags.truncate) oflags |= O_TRUNC;
    if (flags.append) oflags |= O_APPEND;
    int fd;
    if (Status s = posix::OpenMapped(mapped, oflags, flags.create, context, &fd); !s.ok()) {
      return s;
    }
    struct stat st;
    Status s;
    if (::fstat(fd, &st) != 0) {
      s = StatusFromErrno(errno, "stat " + mapped.host);
    } else {
      s = RegularFileOnly(st, context);
    }
    if (s.ok()) {
      // The status flags are the ones the open was given (F_SETFL takes only
      // those of them that may change), so there is nothing to ask first.
      if (::fcntl(fd, F_SETFL, oflags & ~O_NONBLOCK) != 0) {
        s = StatusFromErrno(errno, context);
      }
    }
    if (!s.ok()) {
      ::close(fd);
      return s;
    }
    *file = std::make_unique<PosixFile>(fd, mapped.host);
    return Status::Ok();
  }

  Status Locate(const std::string& path) override {
    posix::MappedPath mapped;
    return posix::MapPath(path, false, &mapped);
  }

  bool Exists(const std::string& path) override {
    posix::MappedPath mapped;
    const Status s = posix::MapPath(path, false, &mapped);
    // A link refused at the end is there all the same: the library must not
    // take the file for missing and make it anew (a node registered afresh).
    return s.ok() || (s.IsAmbiguous() && mapped.ambiguousAtEnd) ||
           (s.IsInvalid() && mapped.refusedAtEnd);
  }

  Status HostPath(const std::string& path, bool forCreate,
                  std::string* hostPath) override {
    posix::MappedPath mapped;
    Status s = posix::MapPath(path, forCreate, &mapped);
    if (s.ok()) *hostPath = mapped.host;
    return s;
  }

  Status Identify(const std::string& path, FileId* id) override {
    posix::MappedPath mapped;
    if (Status s = posix::MapPath(path, false, &mapped); !s.ok()) return s;
    struct stat st;
    if (Status s = posix::StatMapped(mapped, &st); !s.ok()) return s;
    id->device = st.st_dev;
    id->inode = st.st_ino;
    return Status::Ok();
  }

  Status MakeDirectory(const std::string& path) override {
    posix::MappedPath mapped;
    if (Status s = posix::MapPath(path, true, &mapped); !s.ok()) return s;
    return posix::MakeDirectoryMapped(mapped);
  }

  Status ListLocks(const FileId& file, std::vector<LockInfo>* locks) override {
    return posix::ListFileLocks(file, locks);
  }

  void SleepMilliseconds(uint32_t ms) override {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = long(ms % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  uint64_t MonotonicMilliseconds() override {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
  }
};

Platform* current = nullptr;

}  // namespace

Platform& PosixPlatform() {
  // Never destroyed: record files are closed by static destructors that may
  // run after any function-local static would be gone.
  static Platform* const instance = new Posix;
  return *instance;
}

Platform& CurrentPlatform() { return current ? *current : PosixPlatform(); }

void SetPlatform(Platform* platform) { current = platform; }

}  // namespace kovra

namespace kovra::posix {

std::unique_ptr<PlatformFile> AdoptDescriptor(int fd, std::string host) {
  return std::make_unique<PosixFile>(fd, std::move(host));
}

}  // namespace kovra::posix
