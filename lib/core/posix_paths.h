// How the POSIX realisation of the platform maps installation paths onto the
// host, the directory listings it remembers while doing so, and the walk that
// reaches what a mapped path names without following anyone else's link.
// Internal to the realisation and its tests; the rule itself is in docs/decisions.md
// ("Paths on Linux").
//
// The link rule (MayFollowLink in link_rule.h) holds for every component of
// a mapped path, the directories on the way as the last one: a link is
// followed only when it is root's or the running user's (the effective uid)
// or when what it leads to belongs to the link's owner; otherwise the path is
// refused, Invalid, "PATH: a link owned by user N that leads to a file of user
// M; not followed" ("a directory of user M" for a directory). The directory a
// mapped path starts from (the working directory, or a drive's directory as
// KOVRA_DRIVE_X gives it) is the operator's own and is taken as it is. The
// mapping applies the rule to each link it lists, and an open applies it
// again on the descriptors it opens, so that a link swapped in between the
// two is refused just the same.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kovra/core/status.h"

namespace kovra::posix {

// The system calls the path mapping makes, reached through this table so that
// a test can stand in for any of them (a file system of another kind, stamps
// and a clock of its choosing) on whatever kernel it runs. Only the walk
// below (OpenMapped, StatMapped, MakeDirectoryMapped) calls the system
// directly.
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

// What the last component of a mapped path was when it was listed.
enum class ListedKind : uint8_t {
  kAbsent,  // no entry matched: kept as given, for a create
  kRegular,
  kDirectory,
  kLink,
  kOther,  // a FIFO, socket or device
};

// Where a mapping ended. host is base followed by components; base is "" for
// the working directory, "/", or a drive's directory.
struct MappedPath {
  std::string host;
  // For the callers that must tell a last component that is there from a
  // path that names nothing: ambiguous, or a link the rule does not follow.
  bool ambiguousAtEnd = false;
  bool refusedAtEnd = false;
  std::string base;
  std::vector<std::string> components;  // one name each, "." and ".." included
  std::vector<bool> linkAt;  // for each component: it was listed as a link
  bool throughLink = false;  // some component, the last included, is a link
  ListedKind last = ListedKind::kDirectory;  // of the last component, or of base
};

// Maps an installation path onto the host (docs/decisions.md, "Paths on Linux"): ok with
// out->host, or NotFound, Ambiguous (out->ambiguousAtEnd telling where),
// Invalid for a link the rule does not follow, or the failure to list a
// directory. With forCreate a missing last component is kept as given. A path
// on a drive never maps above its drive's directory.
Status MapPath(const std::string& path, bool forCreate, MappedPath* out);

// Opens what mapped names with the open(2) flags oflags (access mode,
// O_APPEND, O_TRUNC; O_CLOEXEC and O_NONBLOCK are the caller's to give), each
// link on the way and at the end followed only by the link rule. With create
// a missing file is made with mode 0666 (as the umask leaves it) under its
// name as given, exclusively, and never through a link (Invalid: a link that
// leads nowhere). What a link leads to is looked at before it is opened and
// refused unless it is a regular file; the caller refuses what the listing
// showed to be no regular file, and checks what it got. context begins every
// message. Without links this is one
// openat2 call (RESOLVE_NO_SYMLINKS); a link, or a kernel without openat2,
// takes the walk from directory to directory by descriptors.
Status OpenMapped(const MappedPath& mapped, int oflags, bool create,
                  const std::string& context, int* fd);

// What mapped names, as stat(2) tells it, reached by the link rule. An
// identity, not an open: where the listings showed no link it is one call
// that follows none at the end, so a directory on the way swapped for a link
// in the moment since it was listed can make it answer for another file
// (nothing of that file is read or written; an open of the path is refused).
Status StatMapped(const MappedPath& mapped, struct stat* st);

// Makes the directory mapped names (mode 0777 as the umask leaves it) in the
// directory reached by the link rule; ok when a directory is there already
// (reached by the rule, too).
Status MakeDirectoryMapped(const MappedPath& mapped);

}  // namespace kovra::posix
