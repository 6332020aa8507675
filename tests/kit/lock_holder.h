// Locks taken by another process, as another node takes them: open-file
// (OFD) byte-range locks, made with the system calls directly.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support.h"

namespace kovra::test {

// One non-blocking attempt at a lock of type (F_RDLCK, F_WRLCK or F_UNLCK)
// on [offset, offset + length) of fd; true when it is granted. An OFD lock
// (as the library takes them) with F_OFD_SETLK, a classic POSIX record lock
// (owned by the process, as most programs take them) with F_SETLK.
inline bool SetLockWith(int command, int fd, short type, int64_t offset, int64_t length) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  return ::fcntl(fd, command, &lock) == 0;
}
inline bool SetOfdLock(int fd, short type, int64_t offset, int64_t length) {
  return SetLockWith(F_OFD_SETLK, fd, type, offset, length);
}

// Another process holding an exclusive lock on [offset, offset + length) of a
// file until Release() or the end of the scope: an open-file lock as the
// library takes them, or a classic one as other programs do.
class LockHolder {
 public:
  // An open-file lock as the library takes it (exclusive, or shared as a
  // lookup holds the name index), or a classic one as other programs do.
  enum Kind { kOpenFile, kOpenFileShared, kClassic };
  LockHolder(const std::string& path, int64_t offset, int64_t length,
             Kind kind = kOpenFile) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ForkChild([&] {
      ::close(ready[0]);
      ::close(release_[1]);
      // The release ends of the other holders alive: a child that kept one
      // open would keep that holder from ever seeing its release.
      for (const int other : ReleaseEnds()) ::close(other);
      const int fd = ::open(path.c_str(), O_RDWR);
      const bool locked =
          SetLockWith(kind == kClassic ? F_SETLK : F_OFD_SETLK, fd,
                      kind == kOpenFileShared ? F_RDLCK : F_WRLCK, offset, length);
      const char held = (fd >= 0 && locked) ? 1 : 0;
      if (::write(ready[1], &held, 1) != 1) return 2;
      char ignored;
      return ::read(release_[0], &ignored, 1) >= 0 ? 0 : 3;
    });
    ::close(ready[1]);
    ::close(release_[0]);
    ReleaseEnds().push_back(release_[1]);
    char held = 0;
    EXPECT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 1) << "the other process did not get its lock";
    held_ = held == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Whether the other process got its lock.
  bool held() const { return held_; }
  // The other process, while it holds the lock.
  int pid() const { return pid_; }
  void Release() {
    if (pid_ < 0) return;
    std::vector<int>& ends = ReleaseEnds();
    ends.erase(std::remove(ends.begin(), ends.end(), release_[1]), ends.end());
    ::close(release_[1]);
    EXPECT_EQ(WaitChild(pid_), 0);
    pid_ = -1;
  }

 private:
  static std::vector<int>& ReleaseEnds() {
    static std::vector<int> ends;
    return ends;
  }

  int release_[2] = {-1, -1};
  int pid_ = -1;
  bool held_ = false;
};

// In another process: whether byte offset of the file can be locked with
// type (F_RDLCK or F_WRLCK) right now (0), is refused (1), or the probe
// failed (2).
inline int ProbeLock(const std::string& path, int64_t offset, short type = F_WRLCK) {
  return WaitChild(ForkChild([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    if (SetOfdLock(fd, type, offset, 1)) return 0;
    return (errno == EAGAIN || errno == EACCES) ? 1 : 2;
  }));
}

}  // namespace kovra::test
