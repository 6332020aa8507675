// POSIX realisation of the platform layer. errno is turned into a Status in
// StatusFromErrno(), and in PosixFile::CopyTo for a copy the system refuses, and
// nowhere else.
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
#include <sys/vfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "ascii.h"
#include "platform.h"
#include "posix_errors.h"

namespace kovra {
namespace {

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
  std::string joined = dir;
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// Where a mapping stopped, for the callers that must tell an ambiguous last
// component (something of that name exists) from an ambiguous directory.
struct Mapped {
  std::string host;
  bool ambiguousAtEnd = false;
};

// Remembered directory listings. Matching a component case-blind means
// reading its whole directory, and a path of five levels means five
// listings, for every open. So each process remembers the listings it has
// read and uses one again while the directory provably has not changed:
//
//   - A listing is used again only while the directory at that path has the
//     same device, inode, modification time and change time as when it was
//     read. Creating, removing or renaming an entry sets both times of the
//     directory to the time of the change.
//   - File systems stamp times from a clock that moves in ticks (a jiffy; a
//     second where only seconds are stored), so two changes within one tick
//     leave the same times. A listing is therefore remembered only when the
//     directory's change time lies more than a margin before the moment the
//     listing began: a change made after that moment is stamped at least
//     that moment less one tick, which then differs from the remembered time.
//     The margin is 2 s where the times carry no nanoseconds (a file system
//     that stores seconds), else 100 ms, far above any tick.
//   - Only local file systems whose times behave so are trusted (ext2/3/4,
//     XFS, Btrfs, tmpfs). A network file system answers from cached
//     attributes stamped by another machine's clock; nothing listed on one,
//     or on any other, is remembered.
//   - A listing that cannot be checked (the directory is gone, cannot be
//     stat'ed, or differs) is forgotten at once. At most kMaxListings
//     directories and kMaxNames names are kept, the least recently used
//     dropped first; a larger directory is read each time, as before.
//
// This rests on the system clock not being stepped backwards, since file
// times are stamped from it. A forked child inherits the parent's listings
// and checks them like its own.
struct DirStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  bool operator==(const DirStamp&) const = default;
};

DirStamp StampOf(const struct stat& st) {
  DirStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.mtimeSeconds = st.st_mtim.tv_sec;
  stamp.mtimeNanoseconds = st.st_mtim.tv_nsec;
  stamp.ctimeSeconds = st.st_ctim.tv_sec;
  stamp.ctimeNanoseconds = st.st_ctim.tv_nsec;
  return stamp;
}

int64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

bool TrustedFileSystemType(int dirFd) {
  struct statfs fs;
  if (::fstatfs(dirFd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// Whether a listing of the directory stat'ed as st, begun at startNs on the
// real-time clock, may be remembered: its last change is older than that
// moment by more than the file system's timestamp tick can blur.
bool SafelyOlderThanScan(const struct stat& st, int64_t startNs) {
  const bool wholeSeconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
  const int64_t margin = wholeSeconds ? 2000000000 : 100000000;
  const int64_t changed = Nanoseconds(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  const int64_t modified = Nanoseconds(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return changed < startNs - margin && modified < startNs - margin;
}

int64_t RealTimeNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanoseconds(now.tv_sec, now.tv_nsec);
}

// A hash of a name with the ASCII letters folded, so that a remembered
// listing is searched by comparing numbers first.
uint32_t FoldedHash(const char* name) {
  uint32_t h = 2166136261u;
  for (; *name != '\0'; ++name) {
    h = (h ^ static_cast<unsigned char>(AsciiUpper(*name))) * 16777619u;
  }
  return h;
}

struct Listing {
  std::string dir;  // as listed: the host path, "." for the current directory
  DirStamp stamp;
  std::vector<std::string> names;
  std::vector<uint32_t> hashes;  // FoldedHash of each name
  uint64_t lastUse = 0;

  void Add(const char* entry) {
    names.emplace_back(entry);
    hashes.push_back(FoldedHash(entry));
  }
  void Match(const std::string& name, std::vector<std::string>* matches) const {
    const uint32_t h = FoldedHash(name.c_str());
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] == h && AsciiCaseEqual(name, names[i].c_str())) {
        matches->push_back(names[i]);
      }
    }
  }
};

class ListingCache {
 public:
  static constexpr size_t kMaxListings = 64;
  static constexpr size_t kMaxNames = 16384;

  // The remembered listing of dir, checked against the directory as it is
  // now; null (and forgotten) when there is none or it may be stale.
  const Listing* Checked(const std::string& dir) {
    for (size_t i = 0; i < listings_.size(); ++i) {
      if (listings_[i].dir != dir) continue;
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0 && StampOf(st) == listings_[i].stamp) {
        listings_[i].lastUse = ++clock_;
        ++statistics_.reused;
        return &listings_[i];
      }
      Forget(i);
      return nullptr;
    }
    return nullptr;
  }

  void Remember(Listing listing) {
    if (listing.names.size() > kMaxNames) return;
    while (!listings_.empty() && (listings_.size() >= kMaxListings ||
                                  names_ + listing.names.size() > kMaxNames)) {
      size_t oldest = 0;
      for (size_t i = 1; i < listings_.size(); ++i) {
        if (listings_[i].lastUse < listings_[oldest].lastUse) oldest = i;
      }
      Forget(oldest);
    }
    listing.lastUse = ++clock_;
    names_ += listing.names.size();
    listings_.push_back(std::move(listing));
  }

  // Whether the file system of the directory open as dirFd (on device) is
  // one whose times are trusted, asked once per device.
  bool TrustedFileSystem(uint64_t device, int dirFd) {
    for (const auto& [known, trusted] : devices_) {
      if (known == device) return trusted;
    }
    const bool trusted = TrustedFileSystemType(dirFd);
    if (devices_.size() < kMaxListings) devices_.emplace_back(device, trusted);
    return trusted;
  }

  void CountScan() { ++statistics_.scans; }
  PathScanStatistics Statistics() const { return statistics_; }
  void Clear() {
    listings_.clear();
    devices_.clear();
    names_ = 0;
    statistics_ = PathScanStatistics();
  }

 private:
  void Forget(size_t i) {
    names_ -= listings_[i].names.size();
    listings_.erase(listings_.begin() + long(i));
  }

  std::vector<Listing> listings_;
  std::vector<std::pair<uint64_t, bool>> devices_;
  size_t names_ = 0;
  uint64_t clock_ = 0;
  PathScanStatistics statistics_;
};

// Never destroyed: record files are opened and closed by static objects whose
// destructors may run after any function-local static would be gone.
ListingCache& Listings() {
  static ListingCache* const cache = new ListingCache;
  return *cache;
}

// The entries of dir that equal name ignoring case, from a remembered
// listing when one is still good. When dir cannot be listed (a directory one
// may search but not read), the name as given is the only candidate, looked
// up directly.
Status MatchEntries(const std::string& dir, const std::string& name,
                    std::vector<std::string>* matches) {
  const std::string listed = dir.empty() ? "." : dir;
  ListingCache& cache = Listings();
  if (const Listing* remembered = cache.Checked(listed)) {
    remembered->Match(name, matches);
    return Status::Ok();
  }
  const int64_t startNs = RealTimeNs();
  int fd;
  do {
    fd = ::open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == EACCES && ::lstat(Join(dir, name).c_str(), &st) == 0) {
      matches->push_back(name);
      return Status::Ok();
    }
    return StatusFromErrno(err, listed);
  }
  cache.CountScan();
  struct stat st;
  const bool rememberable = ::fstat(fd, &st) == 0 && SafelyOlderThanScan(st, startNs) &&
                            cache.TrustedFileSystem(st.st_dev, fd);
  Listing listing;
  if (rememberable) {
    listing.dir = listed;
    listing.stamp = StampOf(st);
  }
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      ::close(fd);
      return StatusFromErrno(err, listed);
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* n = entry->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      if (AsciiCaseEqual(name, n)) matches->emplace_back(n);
      if (rememberable && listing.names.size() <= ListingCache::kMaxNames) {
        listing.Add(n);
      }
    }
  }
  ::close(fd);
  if (rememberable) cache.Remember(std::move(listing));
  return Status::Ok();
}

// Maps an installation path onto the host. Every component is matched
// ignoring case: one match is taken, several make the path ambiguous (even
// when one of them has exactly the spelling given, since the spelling may
// be an upper-casing the library did), none is a missing component. With
// forCreate a missing last component is kept as given.
Status MapPath(const std::string& path, bool forCreate, Mapped* out) {
  out->ambiguousAtEnd = false;
  if (path.empty()) return Status::NotFound("empty path");
  size_t at = 0;
  std::string current;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    std::string variable = "KOVRA_DRIVE_";
    variable += AsciiUpper(path[0]);
    const char* root = std::getenv(variable.c_str());
    if (root == nullptr || *root == '\0') {
      std::string message = "drive ";
      message += AsciiUpper(path[0]);
      message += ": is not mapped (set ";
      message += variable;
      message += ")";
      return Status::NotFound(std::move(message));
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

  std::vector<std::string> matches;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& name = components[i];
    const bool last = i + 1 == components.size();
    if (name == "." || name == "..") {
      // Only a directory has them: "FILE.DAT\.." names nothing, and the
      // existence test must not say otherwise when the open will fail.
      struct stat st;
      if (::stat(current.empty() ? "." : current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Status::NotFound(Join(current, name) + ": Not a directory");
      }
      current = Join(current, name);
      continue;
    }
    matches.clear();
    Status s = MatchEntries(current, name, &matches);
    if (!s.ok()) return s;
    if (matches.size() > 1) {
      std::string message = "ambiguous path: ";
      message += Join(current, name);
      message += " matches";
      for (const std::string& m : matches) {
        message += ' ';
        message += Join(current, m);
      }
      out->ambiguousAtEnd = last;
      return Status::Ambiguous(std::move(message));
    }
    if (matches.size() == 1) {
      current = Join(current, matches[0]);
    } else if (last && forCreate) {
      current = Join(current, name);
    } else {
      return Status::NotFound(Join(current, name) + ": No such file or directory");
    }
  }
  out->host = current.empty() ? "." : current;
  return Status::Ok();
}

// Which lock call the kernel takes: open-file locks until one is refused with
// EINVAL and a plain query of the same file is refused so too.
enum LockFlavour { kOfdLocks = 0, kClassicLocks = 1 };
std::atomic<int> lockFlavour{kOfdLocks};

short LockType(LockMode mode) { return mode == LockMode::kShared ? F_RDLCK : F_WRLCK; }

// One fcntl lock request (set, or with get a query) with the OFD-or-classic
// choice. Returns 0 or errno.
int LockRequest(int fd, struct flock* fl, bool get) {
  fl->l_whence = SEEK_SET;
  fl->l_pid = 0;
  if (lockFlavour.load(std::memory_order_relaxed) == kOfdLocks) {
    if (::fcntl(fd, get ? F_OFD_GETLK : F_OFD_SETLK, fl) == 0) return 0;
    if (errno != EINVAL) return errno;
    // EINVAL also answers a request the kernel refuses as made (a negative
    // offset): switch only when a query that cannot be wrong is refused too.
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 || errno != EINVAL) return EINVAL;
    lockFlavour.store(kClassicLocks, std::memory_order_relaxed);
    fl->l_pid = 0;
  }
  return ::fcntl(fd, get ? F_GETLK : F_SETLK, fl) == 0 ? 0 : errno;
}

int SetLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  return LockRequest(fd, &fl, false);
}

std::string ProgramName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// One lock line of /proc/locks or of a "lock:" line in /proc/PID/fdinfo/FD:
// "1: OFDLCK ADVISORY  WRITE -1 fe:00:10952901 10 29" (end "EOF" for a lock
// to the end of the file).
bool ParseLockLine(const std::string& line, LockInfo* info) {
  std::istringstream in(line);
  std::string ordinal, kind, advisory, type, device, start, end;
  long pid = 0;
  if (!(in >> ordinal >> kind)) return false;
  if (kind == "->") return false;  // a waiter, not a holder
  if (!(in >> advisory >> type >> pid >> device >> start >> end)) return false;
  if (kind != "POSIX" && kind != "OFDLCK") return false;
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
    return false;
  info->file.device = makedev(major, minor);
  info->file.inode = inode;
  info->offset = std::strtoll(start.c_str(), nullptr, 10);
  info->length =
      end == "EOF" ? 0 : std::strtoll(end.c_str(), nullptr, 10) - info->offset + 1;
  info->mode = type == "READ" ? LockMode::kShared : LockMode::kExclusive;
  info->openFileLock = kind == "OFDLCK";
  info->pid = pid > 0 ? int(pid) : 0;
  return true;
}

bool SameLock(const LockInfo& a, const LockInfo& b) {
  return a.file == b.file && a.offset == b.offset && a.length == b.length &&
         a.mode == b.mode && a.openFileLock == b.openFileLock;
}

// The processes whose open files hold the OFD locks in *locks, found in the
// "lock:" lines of /proc/PID/fdinfo/FD (the kernel reports such holders
// with pid -1 everywhere else).
void FindOpenFileLockHolders(std::vector<LockInfo>* locks) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (*name < '0' || *name > '9') continue;
    const int pid = std::atoi(name);
    const std::string fdinfo = std::string("/proc/") + name + "/fdinfo";
    DIR* fds = ::opendir(fdinfo.c_str());
    if (fds == nullptr) continue;
    while (struct dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      std::ifstream in(fdinfo + "/" + fd->d_name);
      std::string line;
      while (std::getline(in, line)) {
        if (line.compare(0, 5, "lock:") != 0) continue;
        LockInfo held;
        if (!ParseLockLine(line.substr(5), &held)) continue;
        for (LockInfo& lock : *locks) {
          if (lock.pid == 0 && SameLock(lock, held)) lock.pid = pid;
        }
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
}

Status ListFileLocks(const FileId& file, std::vector<LockInfo>* locks) {
  locks->clear();
  std::ifstream in("/proc/locks");
  if (!in) return Status::NotFound("/proc/locks: cannot be read");
  std::string line;
  bool unknownHolders = false;
  while (std::getline(in, line)) {
    LockInfo lock;
    if (!ParseLockLine(line, &lock) || !(lock.file == file)) continue;
    unknownHolders = unknownHolders || lock.pid == 0;
    locks->push_back(lock);
  }
  if (unknownHolders) FindOpenFileLockHolders(locks);
  for (LockInfo& lock : *locks) {
    if (lock.pid > 0) lock.program = ProgramName(lock.pid);
  }
  return Status::Ok();
}

class PosixFile final : public PlatformFile {
 public:
  PosixFile(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~PosixFile() override { ::close(fd_); }

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    *done = 0;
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

  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    *done = 0;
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
    const int err = SetLock(fd_, LockType(mode), offset, length);
    if (err == 0) return LockOutcome::kLocked;
    if (err == EAGAIN || err == EACCES) return LockOutcome::kBusy;
    return LockOutcome::kFailed;
  }

  void Unlock(int64_t offset, int64_t length) override {
    SetLock(fd_, F_UNLCK, offset, length);
  }

  Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                     LockInfo* blocker) override {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = LockType(mode);
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    const int err = LockRequest(fd_, &fl, true);
    if (err != 0) return StatusFromErrno(err, "lock query on " + host_);
    if (fl.l_type == F_UNLCK) return Status::NotFound(host_ + ": no lock in the way");
    *blocker = LockInfo();
    if (Status s = Identify(&blocker->file); !s.ok()) return s;
    blocker->offset = fl.l_start;
    blocker->length = fl.l_len;
    blocker->mode = fl.l_type == F_RDLCK ? LockMode::kShared : LockMode::kExclusive;
    blocker->openFileLock = fl.l_pid <= 0;
    blocker->pid = fl.l_pid > 0 ? int(fl.l_pid) : 0;
    if (blocker->pid == 0) {
      // An open-file lock: the kernel names no process here, so look for the
      // open file that holds it.
      std::vector<LockInfo> locks;
      if (ListFileLocks(blocker->file, &locks).ok()) {
        for (const LockInfo& lock : locks) {
          if (lock.pid > 0 && SameLock(lock, *blocker)) *blocker = lock;
        }
      }
    } else {
      blocker->program = ProgramName(blocker->pid);
    }
    return Status::Ok();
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

  Status SetPermissions(uint32_t bits) override {
    if (::fchmod(fd_, mode_t(bits & 07777)) != 0) {
      return StatusFromErrno(errno, "set permissions of " + host_);
    }
    return Status::Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return StatusFromErrno(errno, "sync " + host_);
    return Status::Ok();
  }

  const std::string& HostPath() const override { return host_; }

 private:
  const int fd_;
  const std::string host_;
};

class Posix final : public Platform {
 public:
  bool LockingAvailable() override {
    int fd = ::memfd_create("kovra-lock-probe", MFD_CLOEXEC);
    if (fd < 0) fd = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool works = SetLock(fd, F_WRLCK, 0, 1) == 0;
    if (works && lockFlavour.load() == kOfdLocks) {
      // A second open file of the same file must be refused the same byte.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      int other = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
      if (other >= 0) {
        const int err = SetLock(other, F_WRLCK, 0, 1);
        works = err == EAGAIN || err == EACCES;
        ::close(other);
      }
    }
    SetLock(fd, F_UNLCK, 0, 1);
    ::close(fd);
    return works;
  }

  Status Open(const std::string& path, const OpenFlags& flags, ShareMode,
              std::unique_ptr<PlatformFile>* file) override {
    Mapped mapped;
    if (Status s = MapPath(path, flags.create, &mapped); !s.ok()) return s;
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
    if (flags.exclusive && flags.create) oflags |= O_EXCL;
    if (flags.noFollow) oflags |= O_NOFOLLOW;
    if (flags.regularOnly) oflags |= O_NONBLOCK;
    int fd;
    do {
      fd = ::open(mapped.host.c_str(), oflags, mode_t(flags.permissions & 0777));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ELOOP && flags.noFollow) {
      return Status::Invalid("open " + mapped.host + ": a symbolic link, not followed");
    }
    if (fd < 0) return StatusFromErrno(errno, "open " + mapped.host);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return StatusFromErrno(EISDIR, "open " + mapped.host);
    }
    if (flags.regularOnly) {
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::Invalid("open " + mapped.host + ": not a regular file");
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    *file = std::make_unique<PosixFile>(fd, mapped.host);
    return Status::Ok();
  }

  Status Locate(const std::string& path) override {
    Mapped mapped;
    return MapPath(path, false, &mapped);
  }

  bool Exists(const std::string& path) override {
    Mapped mapped;
    const Status s = MapPath(path, false, &mapped);
    return s.ok() || (s.IsAmbiguous() && mapped.ambiguousAtEnd);
  }

  Status HostPath(const std::string& path, bool forCreate,
                  std::string* hostPath) override {
    Mapped mapped;
    Status s = MapPath(path, forCreate, &mapped);
    if (s.ok()) *hostPath = mapped.host;
    return s;
  }

  Status Identify(const std::string& path, FileId* id) override {
    Mapped mapped;
    if (Status s = MapPath(path, false, &mapped); !s.ok()) return s;
    struct stat st;
    if (::stat(mapped.host.c_str(), &st) != 0) {
      return StatusFromErrno(errno, "stat " + mapped.host);
    }
    id->device = st.st_dev;
    id->inode = st.st_ino;
    return Status::Ok();
  }

  Status MakeDirectory(const std::string& path) override {
    Mapped mapped;
    if (Status s = MapPath(path, true, &mapped); !s.ok()) return s;
    if (::mkdir(mapped.host.c_str(), 0777) == 0) return Status::Ok();
    struct stat st;
    if (errno == EEXIST && ::stat(mapped.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Status::Ok();
    }
    return StatusFromErrno(errno, "make directory " + mapped.host);
  }

  Status Inspect(const std::string& path, EntryInfo* info) override {
    Mapped mapped;
    if (Status s = MapPath(path, false, &mapped); !s.ok()) return s;
    struct stat st;
    if (::lstat(mapped.host.c_str(), &st) != 0) {
      return StatusFromErrno(errno, "stat " + mapped.host);
    }
    info->kind = S_ISREG(st.st_mode)   ? EntryKind::kRegular
                 : S_ISDIR(st.st_mode) ? EntryKind::kDirectory
                 : S_ISLNK(st.st_mode) ? EntryKind::kLink
                                       : EntryKind::kOther;
    info->permissions = uint32_t(st.st_mode & 07777);
    info->size = int64_t(st.st_size);
    return Status::Ok();
  }

  Status ListLocks(const FileId& file, std::vector<LockInfo>* locks) override {
    return ListFileLocks(file, locks);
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

PathScanStatistics GetPathScanStatistics() { return Listings().Statistics(); }

void ForgetPathScans() { Listings().Clear(); }

bool UsingClassicLocks() { return lockFlavour.load() == kClassicLocks; }

void UseClassicLocks(bool classic) {
  lockFlavour.store(classic ? kClassicLocks : kOfdLocks);
}

Platform& CurrentPlatform() { return current ? *current : PosixPlatform(); }

void SetPlatform(Platform* platform) { current = platform; }

}  // namespace kovra
