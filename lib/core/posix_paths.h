// How the POSIX realisation of the platform maps installation paths onto the
// host, and the directory listings it remembers while doing so. Internal to
// the realisation and its tests; the rule itself is in docs/decisions.md ("Paths
// on Linux").
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "status.h"

namespace kovra::posix {

// The system calls the path mapping makes, reached through this table so that
// a test can stand in for any of them (a file system of another kind, stamps
// and a clock of its choosing) on whatever kernel it runs. Nothing else in the
// mapping calls the system.
struct PathSystemCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*getdents64)(int fd, void* buffer, size_t size);
  int (*statx)(int dirFd, const char* path, int flags, unsigned mask, struct statx* out);
  int (*fstatfs)(int fd, struct statfs* out);
  int (*clock_gettime)(clockid_t clock, struct timespec* now);
};

// The calls the mapping makes now. A test may replace any entry, and puts the
// real ones back by assigning RealPathSystemCalls() (a forked child inherits
// whatever is in place).
PathSystemCalls& PathCalls();
const PathSystemCalls& RealPathSystemCalls();

// How far a mount can be told from another one at the same place.
enum class MountIdentity : uint8_t {
  kUnknown,   // the system does not say: nothing listed there is trusted
  kReusable,  // statx's mount id, which a later mount may be given again
  kUnique,    // statx's unique mount id, never given to another mount
};

// What the freshness rule knows of a directory: what makes it the same
// directory on the same mount, and its modification and change times.
struct DirectoryStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  MountIdentity mountIdentity = MountIdentity::kUnknown;
  uint64_t mountId = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;
  int64_t ctimeSeconds = 0;
  int64_t ctimeNanoseconds = 0;
  bool operator==(const DirectoryStamp&) const = default;
};

// Whether stamps carry only whole seconds, as far as they show it: both
// times without nanoseconds. (A fine stamp that falls on a whole second by
// chance is taken for a coarse one, which only costs a listing.)
bool WholeSecondStamps(const DirectoryStamp& stamp);

// Whether the kind of file system (statfs's f_type) stamps directory times
// from the local clock on every change made through any path: ext2/3/4, XFS,
// Btrfs, tmpfs.
bool TrustedFileSystemKind(uint64_t fileSystemType);

// Everything a listing's freshness depends on, taken while it was read.
struct ListingFacts {
  DirectoryStamp stamp;        // the directory as stat'ed once opened for listing
  int64_t listingBeganNs = 0;  // the real-time clock just before it was opened
  bool wholeSecondStamps = true;
  uint64_t fileSystemType = 0;  // statfs's f_type
};

// Whether a listing read under facts may be remembered: its file system is of
// a trusted kind, the mount is identified, the stamps are fine (a whole-second
// stamp cannot tell two changes in one second apart) and both times lie more
// than 100 ms before the listing began, so that no change in the clock tick of
// the listing can leave them as they were.
bool MayRememberListing(const ListingFacts& facts);

// Whether a listing remembered with stamp listed may stand for the directory
// stamped now: the same directory on the same identified mount, with the same
// times to the nanosecond.
bool MayReuseListing(const DirectoryStamp& listed, const DirectoryStamp& now);

// Where a mapping ended, for the callers that must tell an ambiguous last
// component (something of that name exists) from an ambiguous directory.
struct MappedPath {
  std::string host;
  bool ambiguousAtEnd = false;
};

// Maps an installation path onto the host (docs/decisions.md, "Paths on Linux"): ok with
// out->host, or NotFound, Ambiguous (out->ambiguousAtEnd telling where), or
// the failure to list a directory. With forCreate a missing last component is
// kept as given. A path on a drive never maps above its drive's directory.
Status MapPath(const std::string& path, bool forCreate, MappedPath* out);

}  // namespace kovra::posix
