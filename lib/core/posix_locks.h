// Byte-range locks of the POSIX realisation of the platform: the lock flavour
// (open-file-description locks, or classic POSIX locks where the kernel has
// none) and who holds a lock, from /proc. Internal to the realisation; the
// docs/decisions.md ("Platform, streams and locking") says why the flavours behave as
// they do.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kovra/core/platform.h"

namespace kovra::posix {

// Which lock call the kernel takes: open-file locks until one is refused with
// EINVAL and a plain query of the same file is refused so too.
enum LockFlavour { kOfdLocks = 0, kClassicLocks = 1 };
extern std::atomic<int> lockFlavour;

// SetLock after the open-file lock call failed (errno tells why), or with
// classic locks in force.
int SetLockOtherwise(int fd, struct flock* fl);

// One lock request on fd: set (or clear, with F_UNLCK) type on [offset,
// offset + length), without waiting. Returns 0 or the errno. Switches the
// process to classic locks when the kernel refuses open-file locks. Inline:
// every record transfer makes two.
inline int SetLock(int fd, short type, int64_t offset, int64_t length) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (lockFlavour.load(std::memory_order_relaxed) == kOfdLocks &&
      ::fcntl(fd, F_OFD_SETLK, &fl) == 0) [[likely]] {
    return 0;
  }
  return SetLockOtherwise(fd, &fl);
}

// F_RDLCK for kShared, F_WRLCK for kExclusive.
inline short LockType(LockMode mode) {
  return mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
}

// Whether byte-range locks work here, tried on an anonymous file: a lock is
// granted, and with open-file locks a second open file is refused the byte.
bool ProbeLocking();

// The first lock of another open file that keeps fd (opened as host) from
// locking [offset, offset + length) in mode, with its holder where /proc
// tells; NotFound when nothing is in the way.
Status FindBlocker(int fd, const std::string& host, int64_t offset, int64_t length,
                   LockMode mode, LockInfo* blocker);

// Every lock /proc/locks lists on file, with the holders' processes and
// program names where they can be told.
Status ListFileLocks(const FileId& file, std::vector<LockInfo>* locks);

}  // namespace kovra::posix
