// Byte-range locks are Linux open-file-description locks (F_OFD_SETLK): they
// belong to the open file, so closing another descriptor of the same file
// does not drop them, and they conflict with other processes' OFD locks and
// with classic POSIX record locks alike. Where the kernel does not know OFD
// locks (EINVAL) the classic F_SETLK is used instead; those are per process
// and are all dropped by any close of the file in this process, so with them
// two open streams of one file in one program do not exclude each other.
// flock() is never used on a data file.
#include "kovra/core/posix_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kovra/core/posix_errors.h"

namespace kovra {
namespace posix {

std::atomic<int> lockFlavour{kOfdLocks};

namespace {

// After an open-file lock call on fd failed with EINVAL: whether the kernel
// knows no open-file locks at all. EINVAL also answers a request it refuses
// as made (a negative offset), so only a query that cannot be wrong, refused
// too, says so.
bool OfdLocksRefused(int fd) {
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 && errno == EINVAL;
}

// One fcntl lock request (set, or with get a query) with the OFD-or-classic
// choice. Returns 0 or errno.
int LockRequest(int fd, struct flock* fl, bool get) {
  fl->l_whence = SEEK_SET;
  fl->l_pid = 0;
  if (lockFlavour.load(std::memory_order_relaxed) == kOfdLocks) {
    if (::fcntl(fd, get ? F_OFD_GETLK : F_OFD_SETLK, fl) == 0) return 0;
    if (errno != EINVAL) return errno;
    if (!OfdLocksRefused(fd)) return EINVAL;
    lockFlavour.store(kClassicLocks, std::memory_order_relaxed);
    fl->l_pid = 0;
  }
  return ::fcntl(fd, get ? F_GETLK : F_SETLK, fl) == 0 ? 0 : errno;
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

}  // namespace

int SetLockOtherwise(int fd, struct flock* fl) {
  if (lockFlavour.load(std::memory_order_relaxed) == kOfdLocks) {
    if (errno != EINVAL) return errno;
    if (!OfdLocksRefused(fd)) return EINVAL;
    lockFlavour.store(kClassicLocks, std::memory_order_relaxed);
  }
  fl->l_pid = 0;
  return ::fcntl(fd, F_SETLK, fl) == 0 ? 0 : errno;
}

bool ProbeLocking() {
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

Status FindBlocker(int fd, const std::string& host, int64_t offset, int64_t length,
                   LockMode mode, LockInfo* blocker) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = LockType(mode);
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  const int err = LockRequest(fd, &fl, true);
  if (err != 0) return StatusFromErrno(err, "lock query on " + host);
  if (fl.l_type == F_UNLCK) return Status::NotFound(host + ": no lock in the way");
  *blocker = LockInfo();
  struct stat st;
  if (::fstat(fd, &st) != 0) return StatusFromErrno(errno, "stat " + host);
  blocker->file.device = st.st_dev;
  blocker->file.inode = st.st_ino;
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

}  // namespace posix

bool UsingClassicLocks() { return posix::lockFlavour.load() == posix::kClassicLocks; }

void UseClassicLocks(bool classic) {
  posix::lockFlavour.store(classic ? posix::kClassicLocks : posix::kOfdLocks);
}

}  // namespace kovra
