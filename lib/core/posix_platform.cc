// POSIX realisation of the platform layer. errno is turned into a Status in
// FromErrno() and nowhere else.
//
// Byte-range locks are Linux open-file-description locks (F_OFD_SETLK): they
// belong to the open file, so closing another descriptor of the same file
// does not drop them, and they conflict with other processes' OFD locks and
// with classic POSIX record locks alike. Where the kernel does not know OFD
// locks (EINVAL) the classic F_SETLK is used instead; those are per process
// and are all dropped by any close of the file in this process, so with them
// two open streams of one file in one program do not exclude each other.
// flock() is never used on a data file.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "ascii.h"
#include "platform.h"

namespace kovra {
namespace {

Status FromErrno(int err, const std::string& context) {
  ErrorKind kind;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      kind = ErrorKind::kAccess;
      break;
    case EMFILE:
    case ENFILE:
      kind = ErrorKind::kNoHandles;
      break;
    case EINVAL:
    case EISDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EROFS:
    case EBADF:
    case EEXIST:
      kind = ErrorKind::kInvalid;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      kind = ErrorKind::kNoSpace;
      break;
    default:
      kind = ErrorKind::kIo;
      break;
  }
  return Status(kind, context + ": " + std::strerror(err));
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool AsciiCaseEqual(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Maps an installation path onto the host (see platform.h for the rules).
Status MapPath(const std::string& path, bool forCreate, std::string* out) {
  if (path.empty()) return Status(ErrorKind::kNotFound, "empty path");
  size_t at = 0;
  std::string current;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    const char drive = AsciiUpper(path[0]);
    const std::string variable = std::string("KOVRA_DRIVE_") + drive;
    const char* root = std::getenv(variable.c_str());
    if (root == nullptr || *root == '\0') {
      return Status(ErrorKind::kNotFound, std::string("drive ") + drive +
                                              ": is not mapped (set " + variable + ")");
    }
    current = root;
    at = 2;
  } else if (IsSeparator(path[0])) {
    current = "/";
  }

  std::vector<std::string> components;
  while (at < path.size()) {
    while (at < path.size() && IsSeparator(path[at])) ++at;
    size_t end = at;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (end > at) components.push_back(path.substr(at, end - at));
    at = end;
  }

  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const bool last = i + 1 == components.size();
    const std::string given = Join(current, name);
    struct stat st;
    if (name == "." || name == ".." || ::lstat(given.c_str(), &st) == 0) {
      current = given;
      continue;
    }
    if (errno != ENOENT) return FromErrno(errno, given);

    DIR* dir = ::opendir(current.empty() ? "." : current.c_str());
    if (dir == nullptr) return FromErrno(errno, current.empty() ? "." : current);
    std::vector<std::string> matches;
    while (struct dirent* entry = ::readdir(dir)) {
      if (AsciiCaseEqual(name, entry->d_name)) matches.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    if (matches.size() > 1) {
      std::string message = "ambiguous path: " + given + " matches";
      for (const std::string& m : matches) message += " " + Join(current, m);
      return Status(ErrorKind::kAmbiguous, message);
    }
    if (matches.size() == 1) {
      current = Join(current, matches[0]);
    } else if (last && forCreate) {
      current = given;
    } else {
      return Status(ErrorKind::kNotFound, given + ": no such file or directory");
    }
  }
  *out = current.empty() ? "." : current;
  return Status::Ok();
}

// Which lock call the kernel takes: decided on first use, by the first EINVAL.
enum LockFlavour { kOfdLocks = 0, kClassicLocks = 1 };
std::atomic<int> lockFlavour{kOfdLocks};

// One fcntl lock request with the OFD-or-classic choice. Returns 0 or errno.
int LockRequest(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  if (lockFlavour.load(std::memory_order_relaxed) == kOfdLocks) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINVAL) return errno;
    lockFlavour.store(kClassicLocks, std::memory_order_relaxed);
    fl.l_pid = 0;
  }
  return ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

class PosixFile final : public PlatformFile {
 public:
  PosixFile(int fd, bool writable, std::string name)
      : fd_(fd), writable_(writable), name_(std::move(name)) {}
  ~PosixFile() override { ::close(fd_); }

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    *done = 0;
    auto* out = static_cast<char*>(buffer);
    while (*done < n) {
      ssize_t r = ::pread(fd_, out + *done, n - *done,
                          static_cast<off_t>(offset + int64_t(*done)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "read " + name_);
      }
      if (r == 0) break;
      *done += size_t(r);
    }
    return Status::Ok();
  }

  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    *done = 0;
    auto* in = static_cast<const char*>(buffer);
    while (*done < n) {
      ssize_t w = ::pwrite(fd_, in + *done, n - *done,
                           static_cast<off_t>(offset + int64_t(*done)));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno, "write " + name_);
      }
      if (w == 0) return Status(ErrorKind::kIo, "write " + name_ + ": no progress");
      *done += size_t(w);
    }
    return Status::Ok();
  }

  Status Size(int64_t* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FromErrno(errno, "stat " + name_);
    *size = st.st_size;
    return Status::Ok();
  }

  LockAttempt TryLock(int64_t offset, int64_t length) override {
    const int err = LockRequest(fd_, writable_ ? F_WRLCK : F_RDLCK, offset, length);
    if (err == 0) return LockAttempt::kLocked;
    if (err == EAGAIN || err == EACCES) return LockAttempt::kBusy;
    return LockAttempt::kFailed;
  }

  void Unlock(int64_t offset, int64_t length) override {
    LockRequest(fd_, F_UNLCK, offset, length);
  }

  Status GetModTime(FileTime* time) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FromErrno(errno, "stat " + name_);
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
    if (::futimens(fd_, times) != 0) return FromErrno(errno, "set time of " + name_);
    return Status::Ok();
  }

 private:
  const int fd_;
  const bool writable_;
  const std::string name_;
};

class Posix final : public Platform {
 public:
  bool LockingAvailable() override {
    int fd = ::memfd_create("kovra-lock-probe", MFD_CLOEXEC);
    if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool works = LockRequest(fd, F_WRLCK, 0, 1) == 0;
    if (works && lockFlavour.load() == kOfdLocks) {
      // A second open file of the same file must be refused the same byte.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      int other = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
      if (other >= 0) {
        const int err = LockRequest(other, F_WRLCK, 0, 1);
        works = err == EAGAIN || err == EACCES;
        ::close(other);
      }
    }
    LockRequest(fd, F_UNLCK, 0, 1);
    ::close(fd);
    return works;
  }

  Status Open(const std::string& path, const OpenFlags& flags, ShareMode,
              std::unique_ptr<PlatformFile>* file) override {
    std::string host;
    Status s = MapPath(path, flags.create, &host);
    if (!s.ok()) return s;
    int oflags = O_CLOEXEC;
    if (flags.read && flags.write) {
      oflags |= O_RDWR;
    } else if (flags.write) {
      oflags |= O_WRONLY;
    } else {
      oflags |= O_RDONLY;
    }
    if (flags.create) oflags |= O_CREAT;
    if (flags.truncate) oflags |= O_TRUNC;
    if (flags.append) oflags |= O_APPEND;
    int fd;
    do {
      fd = ::open(host.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return FromErrno(errno, "open " + host);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return FromErrno(EISDIR, "open " + host);
    }
    file->reset(new PosixFile(fd, flags.write, host));
    return Status::Ok();
  }

  bool Exists(const std::string& path) override {
    std::string host;
    Status s = MapPath(path, false, &host);
    return s.ok() || s.kind() == ErrorKind::kAmbiguous;
  }

  Status HostPath(const std::string& path, bool forCreate,
                  std::string* hostPath) override {
    return MapPath(path, forCreate, hostPath);
  }

  Status MakeDirectory(const std::string& path) override {
    std::string host;
    Status s = MapPath(path, true, &host);
    if (!s.ok()) return s;
    if (::mkdir(host.c_str(), 0777) == 0) return Status::Ok();
    struct stat st;
    if (errno == EEXIST && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::Ok();
    }
    return FromErrno(errno, "make directory " + host);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::string hostFrom, hostTo;
    Status s = MapPath(from, false, &hostFrom);
    if (!s.ok()) return s;
    s = MapPath(to, true, &hostTo);
    if (!s.ok()) return s;
    if (::rename(hostFrom.c_str(), hostTo.c_str()) != 0) {
      return FromErrno(errno, "rename " + hostFrom + " to " + hostTo);
    }
    return Status::Ok();
  }

  Status Remove(const std::string& path) override {
    std::string host;
    Status s = MapPath(path, false, &host);
    if (!s.ok()) return s;
    if (::unlink(host.c_str()) != 0) return FromErrno(errno, "remove " + host);
    return Status::Ok();
  }

  void SleepMilliseconds(uint32_t ms) override {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = long(ms % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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
