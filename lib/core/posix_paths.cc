// The path mapping and its remembered listings. Matching a component ignoring
// case means reading its whole directory, and a path of five levels means
// five listings for every open, so each process remembers the listings it has
// read and uses one again only while the directory provably has not changed.
// MayRememberListing and MayReuseListing are that rule; docs/decisions.md gives
// the reasons for it.
#include "posix_paths.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "ascii.h"
#include "platform.h"
#include "posix_errors.h"

namespace kovra::posix {
namespace {

// statx's unique mount id (Linux 6.8); older kernels answer the reusable one.
constexpr unsigned kStatxMountIdUnique = 0x4000U;
constexpr unsigned kStampMask = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME |
                                STATX_MNT_ID | kStatxMountIdUnique;

int RealOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
int RealClose(int fd) { return ::close(fd); }
ssize_t RealGetdents64(int fd, void* buffer, size_t size) {
  return ::getdents64(fd, buffer, size);
}
int RealStatx(int dirFd, const char* path, int flags, unsigned mask, struct statx* out) {
  return ::statx(dirFd, path, flags, mask, out);
}
int RealFstatfs(int fd, struct statfs* out) { return ::fstatfs(fd, out); }
int RealClockGettime(clockid_t clock, struct timespec* now) {
  return ::clock_gettime(clock, now);
}

constexpr PathSystemCalls kRealCalls = {RealOpen,  RealClose,   RealGetdents64,
                                        RealStatx, RealFstatfs, RealClockGettime};
PathSystemCalls calls = kRealCalls;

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

int64_t Nanoseconds(int64_t seconds, int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

DirectoryStamp StampOf(const struct statx& st) {
  DirectoryStamp stamp;
  stamp.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  stamp.inode = st.stx_ino;
  if (st.stx_mask & kStatxMountIdUnique) {
    stamp.mountIdentity = MountIdentity::kUnique;
    stamp.mountId = st.stx_mnt_id;
  } else if (st.stx_mask & STATX_MNT_ID) {
    stamp.mountIdentity = MountIdentity::kReusable;
    stamp.mountId = st.stx_mnt_id;
  }
  stamp.mtimeSeconds = st.stx_mtime.tv_sec;
  stamp.mtimeNanoseconds = st.stx_mtime.tv_nsec;
  stamp.ctimeSeconds = st.stx_ctime.tv_sec;
  stamp.ctimeNanoseconds = st.stx_ctime.tv_nsec;
  return stamp;
}

// statx of path (relative to the working directory; "" with AT_EMPTY_PATH
// for dirFd itself), retried on EINTR. Returns 0 or the errno.
int StatxOf(int dirFd, const char* path, int flags, struct statx* st) {
  for (;;) {
    if (calls.statx(dirFd, path, flags, kStampMask, st) == 0) return 0;
    if (errno != EINTR) return errno;
  }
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
  DirectoryStamp stamp;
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

// At most kMaxListings directories and kMaxNames names, the least recently
// used forgotten first; a larger directory is read each time. A forked child
// inherits the parent's listings and checks them like its own.
class ListingCache {
 public:
  static constexpr size_t kMaxListings = 64;
  static constexpr size_t kMaxNames = 16384;

  // The remembered listing of dir, checked against the directory as it is
  // now; null (and forgotten) when there is none or it may be stale.
  const Listing* Checked(const std::string& dir) {
    for (size_t i = 0; i < listings_.size(); ++i) {
      if (listings_[i].dir != dir) continue;
      struct statx st;
      if (StatxOf(AT_FDCWD, dir.c_str(), 0, &st) == 0 &&
          MayReuseListing(listings_[i].stamp, StampOf(st))) {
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

  void CountScan() { ++statistics_.scans; }
  PathScanStatistics Statistics() const { return statistics_; }
  void Clear() {
    listings_.clear();
    names_ = 0;
    statistics_ = PathScanStatistics();
  }

 private:
  void Forget(size_t i) {
    names_ -= listings_[i].names.size();
    listings_.erase(listings_.begin() + long(i));
  }

  std::vector<Listing> listings_;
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

// The facts of a listing of the directory open as fd, begun at beganNs; false
// when they cannot all be had (then nothing is remembered).
bool FactsOf(int fd, int64_t beganNs, ListingFacts* facts) {
  struct statx st;
  struct statfs fs;
  if (StatxOf(fd, "", AT_EMPTY_PATH, &st) != 0 || calls.fstatfs(fd, &fs) != 0) {
    return false;
  }
  facts->stamp = StampOf(st);
  facts->listingBeganNs = beganNs;
  facts->wholeSecondStamps = WholeSecondStamps(facts->stamp);
  facts->fileSystemType = static_cast<uint64_t>(fs.f_type);
  return true;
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
  struct timespec began = {};
  const bool haveClock = calls.clock_gettime(CLOCK_REALTIME, &began) == 0;
  int fd;
  do {
    fd = calls.open(listed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct statx st;
    if (err == EACCES &&
        StatxOf(AT_FDCWD, Join(dir, name).c_str(), AT_SYMLINK_NOFOLLOW, &st) == 0) {
      matches->push_back(name);
      return Status::Ok();
    }
    return StatusFromErrno(err, listed);
  }
  cache.CountScan();
  ListingFacts facts;
  const bool rememberable =
      haveClock && FactsOf(fd, Nanoseconds(began.tv_sec, began.tv_nsec), &facts) &&
      MayRememberListing(facts);
  Listing listing;
  if (rememberable) {
    listing.dir = listed;
    listing.stamp = facts.stamp;
  }
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = calls.getdents64(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      calls.close(fd);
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
  calls.close(fd);
  if (rememberable) cache.Remember(std::move(listing));
  return Status::Ok();
}

bool IsDirectory(const std::string& host) {
  struct statx st;
  return StatxOf(AT_FDCWD, host.empty() ? "." : host.c_str(), 0, &st) == 0 &&
         S_ISDIR(st.stx_mode);
}

}  // namespace

PathSystemCalls& PathCalls() { return calls; }

const PathSystemCalls& RealPathSystemCalls() { return kRealCalls; }

bool WholeSecondStamps(const DirectoryStamp& stamp) {
  return stamp.mtimeNanoseconds == 0 && stamp.ctimeNanoseconds == 0;
}

bool TrustedFileSystemKind(uint64_t fileSystemType) {
  switch (fileSystemType) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

bool MayRememberListing(const ListingFacts& facts) {
  constexpr int64_t kMarginNs = 100000000;
  if (!TrustedFileSystemKind(facts.fileSystemType)) return false;
  if (facts.stamp.mountIdentity == MountIdentity::kUnknown) return false;
  if (facts.wholeSecondStamps) return false;
  // Compared as seconds and nanoseconds: anyone who owns a directory may set
  // its modification time to any second, too far off for nanoseconds.
  const int64_t settled = facts.listingBeganNs - kMarginNs;
  const int64_t settledSeconds = settled / 1000000000 - (settled % 1000000000 < 0);
  const int64_t settledNanoseconds = settled - settledSeconds * 1000000000;
  auto before = [&](int64_t seconds, int64_t nanoseconds) {
    return seconds < settledSeconds ||
           (seconds == settledSeconds && nanoseconds < settledNanoseconds);
  };
  const DirectoryStamp& s = facts.stamp;
  return before(s.ctimeSeconds, s.ctimeNanoseconds) &&
         before(s.mtimeSeconds, s.mtimeNanoseconds);
}

bool MayReuseListing(const DirectoryStamp& listed, const DirectoryStamp& now) {
  return now.mountIdentity != MountIdentity::kUnknown && listed == now;
}

Status MapPath(const std::string& path, bool forCreate, MappedPath* out) {
  out->ambiguousAtEnd = false;
  if (path.empty()) return Status::NotFound("empty path");
  size_t at = 0;
  std::string current;
  // On a drive, ".." is taken within the path as given, as DOS takes it: it
  // goes back one component and stops at the drive's directory, and the host
  // never sees it (so it cannot climb out through a link either).
  bool onDrive = false;
  std::vector<size_t> depths;  // current's length before each drive component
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
    onDrive = true;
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
      if (!IsDirectory(current)) {
        return Status::NotFound(Join(current, name) + ": Not a directory");
      }
      if (!onDrive) {
        current = Join(current, name);
      } else if (name == ".." && !depths.empty()) {
        current.resize(depths.back());
        depths.pop_back();
      }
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
    const size_t depth = current.size();
    if (matches.size() == 1) {
      current = Join(current, matches[0]);
    } else if (last && forCreate) {
      current = Join(current, name);
    } else {
      return Status::NotFound(Join(current, name) + ": No such file or directory");
    }
    if (onDrive) depths.push_back(depth);
  }
  out->host = current.empty() ? "." : current;
  return Status::Ok();
}

}  // namespace kovra::posix

namespace kovra {

PathScanStatistics GetPathScanStatistics() { return posix::Listings().Statistics(); }

void ForgetPathScans() { posix::Listings().Clear(); }

}  // namespace kovra
