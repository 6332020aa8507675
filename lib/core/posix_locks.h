// Byte-range locks of the POSIX realisation of the platform: the lock flavour
// (open-file-description locks, or classic POSIX locks where the kernel has
// none) and who holds a lock, from /proc. Internal to the realisation; the
// README ("Platform, streams and locking") says why the flavours behave as
// they do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace kovra::posix {

// One lock request on fd: set (or clear, with F_UNLCK) type on [offset,
// offset + length), without waiting. Returns 0 or the errno. Switches the
// process to classic locks when the kernel refuses open-file locks.
int SetLock(int fd, short type, int64_t offset, int64_t length);

// F_RDLCK for kShared, F_WRLCK for kExclusive.
short LockType(LockMode mode);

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
