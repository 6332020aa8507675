// The path mapping and its remembered listings. Matching a component ignoring
// case means reading its whole directory, and a path of five levels means
// five listings for every open, so each process remembers the listings it has
// read and uses one again only while the directory provably has not changed.
// MayRememberListing and MayReuseListing are that rule; docs/decisions.md gives the
// reasons for it. The listings also tell which entries are links, so a path
// without one costs nothing more for the link rule: its open is one openat2
// call that refuses any link the listing did not show, and only a path with
// a link (or such a refusal) takes the walk by descriptors below.
#include "kovra/core/posix_paths.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "kovra/core/ascii.h"
#include "kovra/core/link_rule.h"
#include "kovra/core/platform.h"
#include "kovra/core/posix_errors.h"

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

// An entry that matched a component, with its type as the listing gave it
// (d_type: DT_UNKNOWN where the file system does not say).
struct Match {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

struct Listing {
  std::string dir;  // as listed: the host path, "." for the current directory
  DirectoryStamp stamp;
  std::vector<std::string> names;
  std::vector<uint32_t> hashes;  // FoldedHash of each name
  std::vector<unsigned char> types;  // d_type of each name
  uint64_t lastUse = 0;

  void Add(const char* entry, unsigned char type) {
    names.emplace_back(entry);
    hashes.push_back(FoldedHash(entry));
    types.push_back(type);
  }
  void Find(const std::string& name, std::vector<Match>* matches) const {
    const uint32_t h = FoldedHash(name.c_str());
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (hashes[i] == h && AsciiCaseEqual(name, names[i].c_str())) {
        matches->push_back({names[i], types[i]});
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
// The kind of file system of each mount met, by its identity: a mount keeps
// its kind for as long as it is that mount, so each is asked once.
struct MountKind {
  uint64_t device = 0;
  MountIdentity identity = MountIdentity::kUnknown;
  uint64_t mountId = 0;
  uint64_t type = 0;
};
std::vector<MountKind>& MountKinds() {
  static auto* const kinds = new std::vector<MountKind>;
  return *kinds;
}

bool FactsOf(int fd, int64_t beganNs, ListingFacts* facts) {
  struct statx st;
  if (StatxOf(fd, "", AT_EMPTY_PATH, &st) != 0) return false;
  facts->stamp = StampOf(st);
  const DirectoryStamp& stamp = facts->stamp;
  bool known = false;
  if (stamp.mountIdentity != MountIdentity::kUnknown) {
    for (const MountKind& m : MountKinds()) {
      if (m.device == stamp.device && m.identity == stamp.mountIdentity &&
          m.mountId == stamp.mountId) {
        facts->fileSystemType = m.type;
        known = true;
        break;
      }
    }
  }
  if (!known) {
    struct statfs fs;
    if (calls.fstatfs(fd, &fs) != 0) return false;
    facts->fileSystemType = static_cast<uint64_t>(fs.f_type);
    if (stamp.mountIdentity != MountIdentity::kUnknown && MountKinds().size() < 64) {
      MountKinds().push_back(
          {stamp.device, stamp.mountIdentity, stamp.mountId, facts->fileSystemType});
    }
  }
  facts->listingBeganNs = beganNs;
  facts->wholeSecondStamps = WholeSecondStamps(facts->stamp);
  return true;
}

// The entries of dir that equal name ignoring case, from a remembered
// listing when one is still good. When dir cannot be listed (a directory one
// may search but not read), the name as given is the only candidate, looked
// up directly.
Status MatchEntries(const std::string& dir, const std::string& name,
                    std::vector<Match>* matches) {
  const std::string listed = dir.empty() ? "." : dir;
  ListingCache& cache = Listings();
  if (const Listing* remembered = cache.Checked(listed)) {
    remembered->Find(name, matches);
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
      matches->push_back({name, static_cast<unsigned char>(IFTODT(st.stx_mode))});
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
      if (AsciiCaseEqual(name, n)) matches->push_back({n, entry->d_type});
      if (rememberable && listing.names.size() <= ListingCache::kMaxNames) {
        listing.Add(n, entry->d_type);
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

ListedKind KindOfMode(uint32_t mode) {
  if (S_ISREG(mode)) return ListedKind::kRegular;
  if (S_ISDIR(mode)) return ListedKind::kDirectory;
  if (S_ISLNK(mode)) return ListedKind::kLink;
  return ListedKind::kOther;
}

ListedKind KindOfType(unsigned char type) {
  switch (type) {
    case DT_REG: return ListedKind::kRegular;
    case DT_DIR: return ListedKind::kDirectory;
    case DT_LNK: return ListedKind::kLink;
    default: return ListedKind::kOther;
  }
}

Status LinkRefused(const std::string& link, uint32_t linkOwner, uint32_t targetOwner,
                   bool directory) {
  return Status::Invalid(link + ": a link owned by user " + std::to_string(linkOwner) +
                         " that leads to a " + (directory ? "directory" : "file") +
                         " of user " + std::to_string(targetOwner) + "; not followed");
}

// Ok when the link name of dir (a host path, the directories on it judged
// already) may be followed to what it finally leads to; at the end of a path
// also when it leads nowhere or into a loop (the open says which).
Status JudgeListedLink(const std::string& dir, const std::string& name, bool last);

// What the entry name of dir is, by its listed type where the listing gave
// one; a link is judged by the rule.
Status KindOf(const std::string& dir, const std::string& name, unsigned char listedType,
              bool last, ListedKind* kind) {
  if (listedType != DT_LNK && listedType != DT_UNKNOWN) {
    *kind = KindOfType(listedType);
    return Status::Ok();
  }
  if (listedType == DT_UNKNOWN) {
    struct statx st;
    const std::string host = Join(dir, name);
    if (calls.statx(AT_FDCWD, host.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) != 0) {
      if (errno != ENOENT) return StatusFromErrno(errno, host);
      *kind = ListedKind::kAbsent;  // gone since it was listed
      return Status::Ok();
    }
    *kind = KindOfMode(st.stx_mode);
    if (*kind != ListedKind::kLink) return Status::Ok();
  }
  *kind = ListedKind::kLink;
  return JudgeListedLink(dir, name, last);
}

// The length of the "/proc/self/fd/N" that path begins with (followed by
// its end or "/"), as Platform::ReachPath names a directory held open; 0
// for none.
size_t HeldDirectoryPrefix(const std::string& path) {
  static const std::string kPrefix = "/proc/self/fd/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  size_t end = kPrefix.size();
  while (end < path.size() && path[end] >= '0' && path[end] <= '9') ++end;
  if (end == kPrefix.size() || (end < path.size() && path[end] != '/')) return 0;
  return end;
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
  out->refusedAtEnd = false;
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
  } else if (size_t end = HeldDirectoryPrefix(path); end != 0) {
    // A directory this process holds open, as ReachPath names it, is taken
    // as it is, as a drive's directory is: the process opened it itself,
    // and nothing above it is listed or judged again for each path below.
    current = path.substr(0, end);
    at = end;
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

  out->base = current;
  out->components.clear();
  out->linkAt.clear();
  out->throughLink = false;
  out->last = ListedKind::kDirectory;
  std::vector<Match> matches;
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
        out->components.push_back(name);
        out->linkAt.push_back(false);
      } else if (name == ".." && !depths.empty()) {
        current.resize(depths.back());
        depths.pop_back();
        out->components.pop_back();
        out->linkAt.pop_back();
      }
      out->last = ListedKind::kDirectory;
      continue;
    }
    matches.clear();
    Status s = MatchEntries(current, name, &matches);
    if (!s.ok()) return s;
    if (matches.size() > 1) {
      std::string message = "ambiguous path: ";
      message += Join(current, name);
      message += " matches";
      for (const Match& m : matches) {
        message += ' ';
        message += Join(current, m.name);
      }
      out->ambiguousAtEnd = last;
      return Status::Ambiguous(std::move(message));
    }
    const size_t depth = current.size();
    if (matches.size() == 1) {
      if (Status k = KindOf(current, matches[0].name, matches[0].type, last, &out->last);
          !k.ok()) {
        out->refusedAtEnd = last;
        return k;
      }
      current = Join(current, matches[0].name);
      out->components.push_back(matches[0].name);
      out->linkAt.push_back(out->last == ListedKind::kLink);
      if (out->last == ListedKind::kLink) out->throughLink = true;
    } else if (last && forCreate) {
      current = Join(current, name);
      out->components.push_back(name);
      out->linkAt.push_back(false);
      out->last = ListedKind::kAbsent;
    } else {
      return Status::NotFound(Join(current, name) + ": No such file or directory");
    }
    if (onDrive) depths.push_back(depth);
  }
  out->host = current.empty() ? "." : current;
  // A link left behind by ".." on a drive is not on the way any more.
  out->throughLink =
      std::find(out->linkAt.begin(), out->linkAt.end(), true) != out->linkAt.end();
  return Status::Ok();
}

// ---- The walk by descriptors --------------------------------------------------

namespace {

// One open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int OpenAt(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// openat2 with RESOLVE_NO_SYMLINKS: -1 with errno ENOSYS where the kernel
// has none (remembered, so it is asked once).
int OpenNoLinks(int dir, const char* path, int flags, mode_t mode) {
  static bool unavailable = false;
  if (unavailable) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) unavailable = true;
  return int(fd);
}

// Whether a failed openat2 should be answered by the walk instead: a link
// on the way (ELOOP), no openat2 (ENOSYS), or a refusal that may be the
// system's filter of unknown calls rather than the file's (EPERM, E2BIG).
bool WalkInstead(int err) {
  return err == ELOOP || err == ENOSYS || err == EPERM || err == E2BIG;
}

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

struct LinkPassed {
  uint32_t owner = 0;
  std::string shown;
};

struct Walker {
  uint32_t user = ::geteuid();
  int linksLeft = kMaxLinks;
  bool refused = false;  // a link was refused by the rule
};

// What a name of a directory came to: the directory that holds it at the
// end of every link (parent, as an O_PATH descriptor), its name there, and
// the thing itself (object, O_PATH, not a link), invalid when nothing of
// that name is there. links are the links passed to reach it, each still to
// be judged against what it leads to.
struct Reached {
  Fd parent;
  std::string parentShown;
  std::string name;
  Fd object;
  struct stat st = {};
  std::vector<LinkPassed> links;
};

Status Enter(Walker& w, Fd* dir, std::string* shown, const std::string& name);
Status EnterRun(Walker& w, Fd* dir, std::string* shown, const std::vector<std::string>& names,
                size_t from, size_t to, bool fromRoot);

Status ReadLink(int linkFd, const std::string& shown, std::string* text) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlinkat(linkFd, "", buffer.data(), buffer.size());
    if (n < 0) return StatusFromErrno(errno, "read link " + shown);
    if (size_t(n) < buffer.size()) {
      text->assign(buffer.data(), size_t(n));
      return Status::Ok();
    }
    if (buffer.size() >= 65536) return StatusFromErrno(ENAMETOOLONG, "read link " + shown);
    buffer.resize(buffer.size() * 4);
  }
}

// Resolves name in parent to what it finally names, following each link by
// its text (no link is followed by the system), every directory on the way
// entered through Enter, which judges its own links.
Status Resolve(Walker& w, Fd parent, std::string parentShown, std::string name,
               Reached* out) {
  for (;;) {
    Fd object(OpenAt(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW));
    if (!object.valid() && errno != ENOENT) {
      return StatusFromErrno(errno, Join(parentShown, name));
    }
    struct stat st = {};
    if (object.valid() && ::fstat(object.get(), &st) != 0) {
      return StatusFromErrno(errno, "stat " + Join(parentShown, name));
    }
    if (!object.valid() || !S_ISLNK(st.st_mode)) {
      out->parent = std::move(parent);
      out->parentShown = std::move(parentShown);
      out->name = std::move(name);
      out->object = std::move(object);
      out->st = st;
      return Status::Ok();
    }
    const std::string shown = Join(parentShown, name);
    if (--w.linksLeft < 0) return StatusFromErrno(ELOOP, shown);
    out->links.push_back({uint32_t(st.st_uid), shown});
    std::string text;
    if (Status s = ReadLink(object.get(), shown, &text); !s.ok()) return s;
    if (text.empty()) return StatusFromErrno(ENOENT, shown);
    std::vector<std::string> parts;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('/', at), text.size());
      if (end > at) parts.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // A text that ends in "/" names a directory: the last part is entered,
    // and the directory itself is what it names.
    const bool directory = text.back() == '/';
    const size_t dirs = directory ? parts.size() : parts.size() - 1;
    const bool absolute = text[0] == '/';
    if (Status s = EnterRun(w, &parent, &parentShown, parts, 0, dirs, absolute); !s.ok()) {
      return s;
    }
    name = directory ? "." : parts.back();
  }
}

// Ok when every link passed to reach r may be followed to what it reached.
Status JudgeLinks(Walker& w, const Reached& r) {
  for (const LinkPassed& link : r.links) {
    if (!MayFollowLink(link.owner, uint32_t(r.st.st_uid), w.user)) {
      w.refused = true;
      return LinkRefused(link.shown, link.owner, uint32_t(r.st.st_uid), S_ISDIR(r.st.st_mode));
    }
  }
  return Status::Ok();
}

// Moves *dir on to the directory name of it leads to, by the link rule.
Status Enter(Walker& w, Fd* dir, std::string* shown, const std::string& name) {
  if (name == ".") return Status::Ok();
  const std::string next = Join(*shown, name);
  Reached r;
  if (Status s = Resolve(w, std::move(*dir), *shown, name, &r); !s.ok()) return s;
  if (!r.object.valid()) return StatusFromErrno(ENOENT, next);
  if (!S_ISDIR(r.st.st_mode)) return StatusFromErrno(ENOTDIR, next);
  if (Status s = JudgeLinks(w, r); !s.ok()) return s;
  *dir = std::move(r.object);
  *shown = next;
  return Status::Ok();
}

// Moves *dir on through the directories names[from, to) (from "/" with
// fromRoot), in one openat2 call where no link is on the way, else one by
// one by the rule.
Status EnterRun(Walker& w, Fd* dir, std::string* shown, const std::vector<std::string>& names,
                size_t from, size_t to, bool fromRoot) {
  std::string run = fromRoot ? "/" : "";
  std::string next = fromRoot ? "/" : *shown;
  for (size_t i = from; i < to; ++i) {
    if (!run.empty() && run.back() != '/') run += '/';
    run += names[i];
    next = Join(next, names[i]);
  }
  if (run.empty()) return Status::Ok();
  Fd got(OpenNoLinks(fromRoot ? AT_FDCWD : dir->get(), run.c_str(), O_PATH | O_DIRECTORY, 0));
  if (got.valid()) {
    *dir = std::move(got);
    *shown = next;
    return Status::Ok();
  }
  if (fromRoot) {
    Fd root(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    if (!root.valid()) return StatusFromErrno(errno, "/");
    *dir = std::move(root);
    *shown = "/";
  }
  for (size_t i = from; i < to; ++i) {
    if (Status s = Enter(w, dir, shown, names[i]); !s.ok()) return s;
  }
  return Status::Ok();
}

// Opens the directory a mapped path starts from, as the operator gave it.
Status StartOf(const MappedPath& mapped, Fd* dir) {
  const char* base = mapped.base.empty() ? "." : mapped.base.c_str();
  Fd start(OpenAt(AT_FDCWD, base, O_PATH | O_DIRECTORY));
  if (!start.valid()) return StatusFromErrno(errno, base);
  *dir = std::move(start);
  return Status::Ok();
}

// Walks mapped to the directory that holds its last component: each run of
// components listed without a link in one call, each link by the rule.
Status WalkToParent(Walker& w, const MappedPath& mapped, Fd* dir, std::string* shown) {
  // "/" is no link: the first run starts there in the same call.
  bool fromRoot = mapped.base == "/";
  if (!fromRoot) {
    if (Status s = StartOf(mapped, dir); !s.ok()) return s;
  }
  *shown = mapped.base;
  const size_t n = mapped.components.size();
  if (fromRoot && n < 2) return StartOf(mapped, dir);
  for (size_t i = 0; i + 1 < n;) {
    size_t end = i;
    while (end + 1 < n && !mapped.linkAt[end]) ++end;
    if (end > i || fromRoot) {
      if (Status s = EnterRun(w, dir, shown, mapped.components, i, end, fromRoot); !s.ok()) {
        return s;
      }
      fromRoot = false;
      i = end;
    } else {
      if (Status s = Enter(w, dir, shown, mapped.components[i]); !s.ok()) return s;
      ++i;
    }
  }
  return Status::Ok();
}

// The last component of mapped (the start itself for a path without
// components).
const std::string& LastName(const MappedPath& mapped) {
  static const std::string kHere = ".";
  return mapped.components.empty() ? kHere : mapped.components.back();
}

// Walks mapped to the directory that holds its last component, and resolves
// that component.
Status ResolveMapped(Walker& w, const MappedPath& mapped, Reached* r) {
  Fd dir;
  std::string shown;
  if (Status s = WalkToParent(w, mapped, &dir, &shown); !s.ok()) return s;
  return Resolve(w, std::move(dir), shown, LastName(mapped), r);
}

// The host path of mapped's directory that holds its last component.
std::string ParentHost(const MappedPath& mapped) {
  std::string host = mapped.base;
  for (size_t i = 0; i + 1 < mapped.components.size(); ++i) {
    host = Join(host, mapped.components[i]);
  }
  return host.empty() ? "." : host;
}

Status JudgeListedLink(const std::string& dir, const std::string& name, bool last) {
  Walker w;
  Fd parent(OpenAt(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY));
  if (!parent.valid()) return StatusFromErrno(errno, dir.empty() ? "." : dir);
  Reached r;
  Status s = Resolve(w, std::move(parent), dir, name, &r);
  if (s.ok() && !r.object.valid()) s = StatusFromErrno(ENOENT, Join(dir, name));
  if (!s.ok()) return last && !w.refused ? Status::Ok() : s;
  return JudgeLinks(w, r);
}

// How often an open walks again when what it found was changed meanwhile.
constexpr int kWalkAttempts = 4;

Status OpenWalking(const MappedPath& mapped, int oflags, bool create,
                   const std::string& context, int* fd) {
  for (int attempt = 0; attempt < kWalkAttempts; ++attempt) {
    Walker w;
    Fd parent;
    std::string shown;
    if (Status s = WalkToParent(w, mapped, &parent, &shown); !s.ok()) return s;
    const std::string& name = LastName(mapped);
    // A last component listed as a regular file, or as missing, is opened
    // at once by its name, never through a link (a link there now: ELOOP,
    // or EEXIST for a create, and it is resolved below).
    if (attempt == 0 && !mapped.components.empty() && !mapped.linkAt.back() &&
        (mapped.last == ListedKind::kRegular || mapped.last == ListedKind::kAbsent)) {
      int flags = oflags | O_NOFOLLOW;
      if (create) flags |= mapped.last == ListedKind::kAbsent ? O_CREAT | O_EXCL : O_CREAT;
      Fd direct(OpenAt(parent.get(), name.c_str(), flags, 0666));
      if (direct.valid()) {
        *fd = direct.release();
        return Status::Ok();
      }
      if (errno == ENXIO) return Status::Invalid(context + ": not a regular file");
      if (errno != ELOOP && errno != EEXIST && errno != ENOENT) {
        return StatusFromErrno(errno, context);
      }
    }
    Reached r;
    if (Status s = Resolve(w, std::move(parent), shown, name, &r); !s.ok()) return s;
    if (!r.object.valid()) {
      if (!r.links.empty()) {
        return Status::Invalid(context +
                               ": a link that leads nowhere; nothing is created through it");
      }
      if (!create) return StatusFromErrno(ENOENT, context);
      Fd made(OpenAt(r.parent.get(), r.name.c_str(), oflags | O_CREAT | O_EXCL | O_NOFOLLOW,
                     0666));
      if (made.valid()) {
        *fd = made.release();
        return Status::Ok();
      }
      if (errno == EEXIST) continue;  // made meanwhile: look again
      return StatusFromErrno(errno, context);
    }
    if (Status s = JudgeLinks(w, r); !s.ok()) return s;
    if (S_ISDIR(r.st.st_mode)) return StatusFromErrno(EISDIR, context);
    if (!S_ISREG(r.st.st_mode)) return Status::Invalid(context + ": not a regular file");
    // Opened again by its name, never through a link, and taken only when it
    // is the file judged; emptied only then.
    Fd file(OpenAt(r.parent.get(), r.name.c_str(), (oflags & ~O_TRUNC) | O_NOFOLLOW));
    if (!file.valid()) {
      if (errno == ELOOP || errno == ENOENT) continue;  // replaced meanwhile
      if (errno == ENXIO) return Status::Invalid(context + ": not a regular file");
      return StatusFromErrno(errno, context);
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return StatusFromErrno(errno, "stat " + mapped.host);
    if (st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino) continue;
    if ((oflags & O_TRUNC) && ::ftruncate(file.get(), 0) != 0) {
      return StatusFromErrno(errno, "truncate " + mapped.host);
    }
    *fd = file.release();
    return Status::Ok();
  }
  return Status::Busy(context + ": changed each time it was opened");
}

}  // namespace

Status OpenMapped(const MappedPath& mapped, int oflags, bool create,
                  const std::string& context, int* fd) {
  if (!mapped.throughLink) {
    const bool absent = mapped.last == ListedKind::kAbsent;
    int flags = oflags;
    // A name that is not there is created exclusively: O_EXCL never follows
    // a link, so a link that leads nowhere cannot make a file appear.
    if (create) flags |= absent ? O_CREAT | O_EXCL : O_CREAT;
    int got = OpenNoLinks(AT_FDCWD, mapped.host.c_str(), flags, 0666);
    if (got < 0 && create && absent && errno == EEXIST) {
      // Another process made the file meanwhile, or put a link there.
      got = OpenNoLinks(AT_FDCWD, mapped.host.c_str(), oflags, 0);
    }
    if (got >= 0) {
      *fd = got;
      return Status::Ok();
    }
    if (!WalkInstead(errno)) {
      // ENXIO: a FIFO without a reader, a socket, a device without its unit.
      if (errno == ENXIO) return Status::Invalid(context + ": not a regular file");
      return StatusFromErrno(errno, context);
    }
  }
  return OpenWalking(mapped, oflags, create, context, fd);
}

Status StatMapped(const MappedPath& mapped, struct stat* st) {
  // Without a link in the listings one call answers, the last component
  // looked at without following it; a link there now is judged by the walk.
  if (!mapped.throughLink) {
    if (::fstatat(AT_FDCWD, mapped.host.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
      return StatusFromErrno(errno, "stat " + mapped.host);
    }
    if (!S_ISLNK(st->st_mode)) return Status::Ok();
  }
  Walker w;
  Reached r;
  if (Status s = ResolveMapped(w, mapped, &r); !s.ok()) return s;
  if (!r.object.valid()) return StatusFromErrno(ENOENT, "stat " + mapped.host);
  if (Status s = JudgeLinks(w, r); !s.ok()) return s;
  *st = r.st;
  return Status::Ok();
}

Status MakeDirectoryMapped(const MappedPath& mapped) {
  const std::string context = "make directory " + mapped.host;
  if (mapped.components.empty()) {
    struct stat st;
    if (::stat(mapped.host.c_str(), &st) != 0) return StatusFromErrno(errno, context);
    return S_ISDIR(st.st_mode) ? Status::Ok() : StatusFromErrno(EEXIST, context);
  }
  Walker w;
  Fd parent;
  std::string shown = ParentHost(mapped);
  if (!mapped.throughLink) {
    parent = Fd(OpenNoLinks(AT_FDCWD, shown.c_str(), O_PATH | O_DIRECTORY, 0));
    if (!parent.valid() && !WalkInstead(errno)) return StatusFromErrno(errno, context);
  }
  if (!parent.valid()) {
    if (Status s = WalkToParent(w, mapped, &parent, &shown); !s.ok()) return s;
  }
  const std::string& name = mapped.components.back();
  if (::mkdirat(parent.get(), name.c_str(), 0777) == 0) return Status::Ok();
  if (errno != EEXIST) return StatusFromErrno(errno, context);
  Reached r;
  if (Status s = Resolve(w, std::move(parent), shown, name, &r); !s.ok()) return s;
  if (!r.object.valid() || !S_ISDIR(r.st.st_mode)) return StatusFromErrno(EEXIST, context);
  return JudgeLinks(w, r);
}

}  // namespace kovra::posix

namespace kovra {

PathScanStatistics GetPathScanStatistics() { return posix::Listings().Statistics(); }

void ForgetPathScans() {
  posix::Listings().Clear();
  posix::MountKinds().clear();
}

}  // namespace kovra
