// POSIX realisation of the platform's tree calls: directories and files
// reached by descriptor, relative to the directory that listed them, never
// through the path rule. errno becomes a Status in StatusFromErrno(), and in
// SeekData for the two answers that are no failure (no data after the
// offset; a file system that cannot tell its holes).

#include "kovra/core/posix_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "kovra/core/link_rule.h"
#include "kovra/core/platform.h"
#include "kovra/core/posix_errors.h"

namespace kovra {
namespace {

// Holds one open directory and closes it on destruction. The calls below work relative to its
// descriptor, so they keep reaching the same directory after it, or one above it, is renamed.
// host_ is the name it was opened by, used for messages and for the names of children, and is not
// looked up again.
class PosixDirectory final : public Platform::Directory {
 public:
  PosixDirectory(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}
  ~PosixDirectory() override { ::close(fd_); }
  const std::string& HostPath() const override { return host_; }
  // Lent to the caller, who must not close it; it is valid as long as this object lives.
  int fd() const { return fd_; }

 private:
  const int fd_;
  const std::string host_;
};

// A file opened by the tree calls: the realisation's open file for every
// ordinary operation, and its descriptor for the few that only these files
// offer (mode, flush to disk, holes).
class TreeFile final : public PlatformFile {
 public:
  // Both members get the same number, but only file_ closes it. That is why this class has no
  // destructor of its own: a second close could hit an unrelated file that had been given the
  // number since.
  TreeFile(int fd, std::string host)
      : fd_(fd), file_(posix::AdoptDescriptor(fd, std::move(host))) {}
  int fd() const { return fd_; }

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    return file_->ReadAt(offset, buffer, n, done);
  }
  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    return file_->WriteAt(offset, buffer, n, done);
  }
  Status CopyTo(PlatformFile& out, int64_t inOffset, int64_t outOffset, size_t n,
                size_t* done) override {
    // PosixFile::CopyTo takes only a PosixFile as its target and answers Unsupported for anything
    // else, so a TreeFile target is unwrapped to the file it holds. Any other target is passed on
    // as it is, and file_ decides.
    auto* tree = dynamic_cast<TreeFile*>(&out);
    return file_->CopyTo(tree ? *tree->file_ : out, inOffset, outOffset, n, done);
  }
  Status Size(int64_t* size) override { return file_->Size(size); }
  Status Truncate(int64_t size) override { return file_->Truncate(size); }
  LockOutcome TryLock(int64_t offset, int64_t length, LockMode mode) override {
    return file_->TryLock(offset, length, mode);
  }
  void Unlock(int64_t offset, int64_t length) override { file_->Unlock(offset, length); }
  Status FindBlocker(int64_t offset, int64_t length, LockMode mode,
                     LockInfo* blocker) override {
    return file_->FindBlocker(offset, length, mode, blocker);
  }
  Status GetModTime(FileTime* time) override { return file_->GetModTime(time); }
  Status SetModTime(const FileTime& time) override { return file_->SetModTime(time); }
  Status Identify(FileId* id) override { return file_->Identify(id); }
  const std::string& HostPath() const override { return file_->HostPath(); }

 private:
  const int fd_;  // owned by file_
  std::unique_ptr<PlatformFile> file_;
};

// Builds names for messages and for HostPath(), not for reaching the entry. "" and "a" give "a",
// "/" and "etc" give "/etc", "/srv" and "a" give "/srv/a".
std::string ChildPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name of one component, as the calls take them.
Status CheckName(const Platform::Directory& dir, const std::string& name) {
  // A slash would take the *at calls through further directories, and a leading one would make
  // them ignore the directory's descriptor altogether. "." and ".." pass this check, so a call
  // that cannot take them has to refuse them itself, as RemoveDirectoryAt does.
  if (name.empty() || name.find('/') != std::string::npos) {
    return Status::Invalid(ChildPath(dir.HostPath(), name) + ": not a name within " +
                           dir.HostPath());
  }
  return Status::Ok();
}

Platform::EntryKind KindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return Platform::EntryKind::kRegular;
    case S_IFDIR:
      return Platform::EntryKind::kDirectory;
    case S_IFLNK:
      return Platform::EntryKind::kLink;
    case S_IFIFO:
      return Platform::EntryKind::kFifo;
    case S_IFSOCK:
      return Platform::EntryKind::kSocket;
    case S_IFCHR:
      return Platform::EntryKind::kCharDevice;
    case S_IFBLK:
      return Platform::EntryKind::kBlockDevice;
    default:
      return Platform::EntryKind::kUnknown;
  }
}

// The listing's own idea of the kind, which costs no stat. A file system may leave it out
// (DT_UNKNOWN), so kUnknown here can stand for an ordinary file or directory, and StatAt is the
// way to find out.
Platform::EntryKind KindOfListed(unsigned char type) {
  switch (type) {
    case DT_REG:
      return Platform::EntryKind::kRegular;
    case DT_DIR:
      return Platform::EntryKind::kDirectory;
    case DT_LNK:
      return Platform::EntryKind::kLink;
    case DT_FIFO:
      return Platform::EntryKind::kFifo;
    case DT_SOCK:
      return Platform::EntryKind::kSocket;
    case DT_CHR:
      return Platform::EntryKind::kCharDevice;
    case DT_BLK:
      return Platform::EntryKind::kBlockDevice;
    default:
      return Platform::EntryKind::kUnknown;
  }
}

// The one place where a stat result becomes an EntryInfo, so that each call that fills one from a
// stat reports alike.
void DescribeEntry(const struct stat& st, Platform::EntryInfo* info) {
  info->kind = KindOf(st.st_mode);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, which kind
  // already tells: a st_mode of 0100644 gives kRegular and 0644.
  info->mode = uint32_t(st.st_mode & 07777);
  info->owner = uint32_t(st.st_uid);
  info->group = uint32_t(st.st_gid);
  info->size = st.st_size;
  info->modTime = {st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec)};
  info->id = {st.st_dev, st.st_ino};
}

// The cast is unchecked: a Directory passed to these calls must be one that OpenDirectory or
// OpenDirectoryAt made.
int FdOf(Platform::Directory& dir) { return static_cast<PosixDirectory&>(dir).fd(); }

// Null for a file that did not come from the tree calls, such as one from Platform::Open. The
// callers turn that into Unsupported through NotTreeFile instead of working on a descriptor they
// do not know.
TreeFile* TreeFileOf(PlatformFile& file) { return dynamic_cast<TreeFile*>(&file); }

Status NotTreeFile(PlatformFile& file) {
  return Status::Unsupported(file.HostPath() + ": not opened through a directory");
}

// The directory that pathFd (an O_PATH descriptor of host) leads to, opened
// for listing; Invalid, and nothing opened, when it is something else.
Status OpenDirectoryFrom(int pathFd, const std::string& host,
                         std::unique_ptr<Platform::Directory>* dir) {
  // pathFd is taken over: every way out of this function closes it, so the callers must not.
  struct stat st;
  if (::fstat(pathFd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(pathFd);
    return StatusFromErrno(err, "stat " + host);
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(pathFd);
    // A link shows up here when the caller opened with O_NOFOLLOW, as OpenDirectoryAt does; O_PATH
    // then yields the link itself instead of failing.
    return Status::Invalid(
        host + (S_ISLNK(st.st_mode) ? ": a link, not a directory" : ": not a directory"));
  }
  // An O_PATH descriptor cannot be listed. Opening "." relative to it gives a readable descriptor
  // of the very directory just checked, whatever its name stands for by now.
  const int fd = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = errno;
  ::close(pathFd);
  if (fd < 0) return StatusFromErrno(err, "open " + host);
  *dir = std::make_unique<PosixDirectory>(fd, host);
  return Status::Ok();
}

// The refusal of a link that MayFollowLink does not let this process follow.
Status LinkRefused(const std::string& host, uint32_t linkOwner, uint32_t targetOwner) {
  return Status::PermissionDenied(host + ": a link of user " + std::to_string(linkOwner) +
                                  " to a file of user " + std::to_string(targetOwner) +
                                  ", not followed");
}

// link must come from a stat that does not follow and target from one that does. If both came from
// the same kind of call, the two owners would always agree and the rule would decide nothing.
bool MayFollow(const struct stat& link, const struct stat& target) {
  return MayFollowLink(uint32_t(link.st_uid), uint32_t(target.st_uid),
                       uint32_t(::geteuid()));
}

// Each link on the way of hostPath judged by what it leads to, before the
// path is opened.
Status CheckLinksOnTheWay(const std::string& hostPath) {
  // Takes the path one component longer each time, starting the search at 1 to step over a leading
  // slash: "/srv/a/b" is looked at as "/srv", "/srv/a" and "/srv/a/b".
  for (size_t at = hostPath.find('/', 1);; at = hostPath.find('/', at + 1)) {
    const std::string prefix = hostPath.substr(0, at);
    struct stat link, target;
    // A component that is missing, or a link that leads nowhere, is no refusal here; the open that
    // follows reports it with its own errno.
    if (!prefix.empty() && ::lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        ::stat(prefix.c_str(), &target) == 0 && !MayFollow(link, target)) {
      return LinkRefused(prefix, uint32_t(link.st_uid), uint32_t(target.st_uid));
    }
    // npos means that the prefix just looked at was the whole path, the last component included.
    // Leaving here also keeps at + 1 from wrapping round to 0.
    if (at == std::string::npos) return Status::Ok();
  }
}

}  // namespace

// The directory calls open with O_PATH first, which opens nothing that a
// name may stand for (a FIFO, a device) beyond looking at it.
Status Platform::OpenDirectory(const std::string& hostPath,
                               std::unique_ptr<Directory>* dir) {
  if (hostPath.empty()) return Status::NotFound("an empty directory name");
  if (Status s = CheckLinksOnTheWay(hostPath); !s.ok()) return s;
  // Without O_NOFOLLOW, so that a link at the end which passed the check leads on to its
  // directory.
  const int fd = ::open(hostPath.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno, "open " + hostPath);
  return OpenDirectoryFrom(fd, hostPath, dir);
}

Status Platform::OpenDirectoryAt(Directory& parent, const std::string& name,
                                 std::unique_ptr<Directory>* dir) {
  if (Status s = CheckName(parent, name); !s.ok()) return s;
  const std::string host = ChildPath(parent.HostPath(), name);
  // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself, which
  // OpenDirectoryFrom then refuses by that name. No link is followed below a directory that is
  // already open.
  const int fd = ::openat(FdOf(parent), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno, "open " + host);
  return OpenDirectoryFrom(fd, host, dir);
}

// Two listings of the same Directory must not run at once: they share one offset, so each could
// miss entries that the other had read. The order is whatever the file system gives.
Status Platform::ListDirectory(Directory& dir, std::vector<DirEntry>* entries) {
  // Emptied first, so nothing of an earlier listing remains. When reading fails midway, the
  // entries read so far stay in the list, and only the Status tells that it is incomplete.
  entries->clear();
  // The listing gets a descriptor of its own (closedir closes it), which
  // shares the directory's offset: so it starts from the beginning.
  const int fd = ::fcntl(FdOf(dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return StatusFromErrno(errno, "list " + dir.HostPath());
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    return StatusFromErrno(err, "list " + dir.HostPath());
  }
  ::rewinddir(listing);
  Status result;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared before each call, since the work on the previous entry may have set it.
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = StatusFromErrno(errno, "list " + dir.HostPath());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries->push_back({name, KindOfListed(entry->d_type)});
  }
  ::closedir(listing);
  return result;
}

Status Platform::StatAt(Directory& dir, const std::string& name, bool followLink,
                        EntryInfo* info) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  const std::string host = ChildPath(dir.HostPath(), name);
  struct stat st;
  // The first look never follows, so a link is described as a link unless followLink is set, and
  // its owner is at hand for the rule.
  if (::fstatat(FdOf(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusFromErrno(errno, "stat " + host);
  }
  if (followLink && S_ISLNK(st.st_mode)) {
    struct stat target;
    // The second look follows the link to its end; one that leads nowhere fails here, even though
    // the name itself exists.
    if (::fstatat(FdOf(dir), name.c_str(), &target, 0) != 0) {
      return StatusFromErrno(errno, "stat " + host);
    }
    if (!MayFollow(st, target)) {
      return LinkRefused(host, uint32_t(st.st_uid), uint32_t(target.st_uid));
    }
    // From here on the answer is about the target, so a followed link never comes back as kLink.
    // *info is written only on success.
    st = target;
  }
  DescribeEntry(st, info);
  return Status::Ok();
}

Status Platform::StatDirectory(Directory& dir, EntryInfo* info) {
  struct stat st;
  if (::fstat(FdOf(dir), &st) != 0)
    return StatusFromErrno(errno, "stat " + dir.HostPath());
  DescribeEntry(st, info);
  return Status::Ok();
}

namespace {

// Opens name of dir with flags (O_NONBLOCK among them, so that a FIFO or a
// device cannot stall the open), and keeps it only when it is a regular
// file, clearing O_NONBLOCK then; *info tells what was opened either way.
Status OpenRegularAt(int dirFd, const std::string& name, const std::string& host, int flags,
                     std::unique_ptr<PlatformFile>* file, Platform::EntryInfo* info) {
  int fd;
  do {
    fd = ::openat(dirFd, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    *info = Platform::EntryInfo();
    // O_NOFOLLOW on a link: say what it is rather than "too many levels".
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) {
      // Other refusals are Invalid too; the kind lets a caller tell a link from the rest without
      // reading the message.
      info->kind = Platform::EntryKind::kLink;
      return Status::Invalid(host + ": a link, not a regular file");
    }
    // A FIFO without a reader, a socket, a device without its unit.
    if (err == ENXIO) return Status::Invalid(host + ": not a regular file");
    return StatusFromErrno(err, "open " + host);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return StatusFromErrno(err, "stat " + host);
  }
  // Filled in before the kind is checked, so that a caller whose open is refused still learns what
  // it met.
  DescribeEntry(st, info);
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Invalid(host + ": not a regular file");
  }
  // The status flags are the ones the open was given: nothing to ask first.
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return StatusFromErrno(err, "open " + host);
  }
  *file = std::make_unique<TreeFile>(fd, host);
  return Status::Ok();
}

}  // namespace

Status Platform::OpenFileAt(Directory& dir, const std::string& name, bool followLink,
                            std::unique_ptr<PlatformFile>* file, EntryInfo* info) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  const std::string host = ChildPath(dir.HostPath(), name);
  // O_NOCTTY keeps a terminal that happens to stand under the name from becoming the process's
  // controlling terminal before it is refused.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  struct stat link;
  // Also false when the look itself fails; the open then goes ahead with O_NOFOLLOW and reports
  // the reason. link holds a result to rely on only when this is true.
  const bool isLink = followLink &&
                      ::fstatat(FdOf(dir), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(link.st_mode);
  // What is no link now is opened as no link: one put in its place meanwhile
  // is refused rather than followed unjudged.
  if (!isLink) flags |= O_NOFOLLOW;
  if (Status s = OpenRegularAt(FdOf(dir), name, host, flags, file, info); !s.ok()) return s;
  if (!isLink) return Status::Ok();
  // Judged by what was opened, and by the link still being the one looked at.
  struct stat opened, again;
  // The cast relies on OpenRegularAt handing out nothing but a TreeFile. Device and inode are
  // compared together, as an inode number is unique only within its file system.
  const bool same = ::fstat(static_cast<TreeFile&>(**file).fd(), &opened) == 0 &&
                    ::fstatat(FdOf(dir), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
                    again.st_ino == link.st_ino && again.st_dev == link.st_dev;
  if (!same || !MayFollow(link, opened)) {
    // Closes the file, so a refusal leaves *file empty, though *info still describes what was
    // opened.
    file->reset();
    return LinkRefused(host, uint32_t(link.st_uid), same ? uint32_t(opened.st_uid)
                                                         : uint32_t(again.st_uid));
  }
  return Status::Ok();
}

Status Platform::CreateFileAt(Directory& dir, const std::string& name, uint32_t mode,
                              std::unique_ptr<PlatformFile>* file) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  const std::string host = ChildPath(dir.HostPath(), name);
  int fd;
  do {
    // O_CREAT with O_EXCL fails when the name exists, even as a link that leads nowhere, so
    // nothing already there is overwritten. The umask still applies: 0666 under a umask of 022
    // gives 0644, and SetFileMode sets exact bits. The file is open for writing only.
    fd = ::openat(FdOf(dir), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                  mode_t(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return StatusFromErrno(errno, "create " + host);
  *file = std::make_unique<TreeFile>(fd, host);
  return Status::Ok();
}

Status Platform::CreateUnnamedFileAt(Directory& dir, uint32_t mode,
                                     std::unique_ptr<PlatformFile>* file) {
  int fd;
  do {
    // The file has no name and disappears when closed, unless LinkFileAt names it first. O_EXCL
    // must stay out here: with O_TMPFILE it would forbid that later link.
    fd = ::openat(FdOf(dir), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(mode & 07777));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // These are the answers of a file system without unnamed files or of a kernel that does not
    // know O_TMPFILE. Unsupported lets the caller choose another way instead of treating it as a
    // failure.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return Status::Unsupported(dir.HostPath() + ": cannot make an unnamed file");
    }
    return StatusFromErrno(errno, "create a file in " + dir.HostPath());
  }
  *file = std::make_unique<TreeFile>(fd, dir.HostPath() + "/(unnamed)");
  return Status::Ok();
}

Status Platform::LinkFileAt(PlatformFile& file, Directory& dir, const std::string& name) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  TreeFile* tree = TreeFileOf(file);
  if (tree == nullptr) return NotTreeFile(file);
  // Through the descriptor's own entry: linking by AT_EMPTY_PATH needs a
  // privilege that this does not.
  const std::string self = "/proc/self/fd/" + std::to_string(tree->fd());
  // The entry in /proc is itself a link, so AT_SYMLINK_FOLLOW is needed to name the file behind
  // it: descriptor 7 is reached as "/proc/self/fd/7". This needs /proc mounted, and dir on the
  // same file system as the file.
  if (::linkat(AT_FDCWD, self.c_str(), FdOf(dir), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) {
      return Status::Invalid(ChildPath(dir.HostPath(), name) + ": exists; not replaced");
    }
    return StatusFromErrno(errno, "name " + ChildPath(dir.HostPath(), name));
  }
  return Status::Ok();
}

Status Platform::MakeDirectoryAt(Directory& dir, const std::string& name, uint32_t mode) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  // The umask narrows the mode, and SetDirectoryMode can set it exactly afterwards. A name that
  // exists is a failure here even when it is a directory, unlike in MakeDirectoryMapped.
  if (::mkdirat(FdOf(dir), name.c_str(), mode_t(mode & 07777)) != 0) {
    return StatusFromErrno(errno, "make directory " + ChildPath(dir.HostPath(), name));
  }
  return Status::Ok();
}

Status Platform::RenameAt(Directory& dir, const std::string& from,
                          const std::string& to) {
  if (Status s = CheckName(dir, from); !s.ok()) return s;
  if (Status s = CheckName(dir, to); !s.ok()) return s;
  // A file already named to is replaced in one step, so others find either the old one or the new
  // one. To have that hold after a crash, SyncFile goes before the rename and SyncDirectory after
  // it.
  if (::renameat(FdOf(dir), from.c_str(), FdOf(dir), to.c_str()) != 0) {
    return StatusFromErrno(errno,
                           "rename " + ChildPath(dir.HostPath(), from) + " to " + to);
  }
  return Status::Ok();
}

Status Platform::RemoveAt(Directory& dir, const std::string& name) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  // With no flags this removes a file or a link, never what the link leads to; a directory fails
  // and is left to RemoveDirectoryAt.
  if (::unlinkat(FdOf(dir), name.c_str(), 0) != 0) {
    return StatusFromErrno(errno, "remove " + ChildPath(dir.HostPath(), name));
  }
  return Status::Ok();
}

Status Platform::SetFileMode(PlatformFile& file, uint32_t mode) {
  TreeFile* tree = TreeFileOf(file);
  if (tree == nullptr) return NotTreeFile(file);
  // fchmod is not narrowed by the umask, and it works on the open file even if its name has been
  // given to another since.
  if (::fchmod(tree->fd(), mode_t(mode & 07777)) != 0) {
    return StatusFromErrno(errno, "set mode of " + file.HostPath());
  }
  return Status::Ok();
}

Status Platform::SetFileOwner(PlatformFile& file, uint32_t owner, uint32_t group) {
  TreeFile* tree = TreeFileOf(file);
  if (tree == nullptr) return NotTreeFile(file);
  // Changing the owner may clear setuid and setgid, so SetFileMode belongs after this call. An id
  // of all ones (uint32_t(-1)) leaves that owner or group as it is.
  if (::fchown(tree->fd(), uid_t(owner), gid_t(group)) != 0) {
    return StatusFromErrno(errno, "set owner of " + file.HostPath());
  }
  return Status::Ok();
}

Status Platform::SyncFile(PlatformFile& file) {
  TreeFile* tree = TreeFileOf(file);
  if (tree == nullptr) return NotTreeFile(file);
  int r;
  do {
    // Puts the file's contents on disk, but not necessarily the name it was given; SyncDirectory
    // on its directory does that.
    r = ::fsync(tree->fd());
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Status::Ok() : StatusFromErrno(errno, "flush " + file.HostPath());
}

Status Platform::SeekData(PlatformFile& file, int64_t offset, bool hole, int64_t* found) {
  TreeFile* tree = TreeFileOf(file);
  if (tree == nullptr) return NotTreeFile(file);
  // In a file with a hole in bytes 0 to 4095 and data up to its end at 8192, looking for data from
  // 0 finds 4096, and looking for a hole from there finds 8192, since the end counts as a hole.
  // The call moves the descriptor's offset, which disturbs no read or write here, as those pass
  // their own offsets.
  const off_t at = ::lseek(tree->fd(), off_t(offset), hole ? SEEK_HOLE : SEEK_DATA);
  if (at < 0) {
    // ENXIO also comes when offset lies at or beyond the end, so a loop over the data of a file
    // ends here in the normal course.
    if (errno == ENXIO)
      return Status::EndOfFile(file.HostPath() + ": no data after " +
                               std::to_string(offset));
    if (errno == EINVAL || errno == EOPNOTSUPP) {
      return Status::Unsupported(file.HostPath() + ": holes cannot be told");
    }
    return StatusFromErrno(errno, "seek " + file.HostPath());
  }
  *found = int64_t(at);
  return Status::Ok();
}

Status Platform::SetDirectoryMode(Directory& dir, uint32_t mode) {
  // A mode without write permission for the owner keeps an ordinary user from making further
  // entries, so it goes on after the directory has been filled.
  if (::fchmod(FdOf(dir), mode_t(mode & 07777)) != 0) {
    return StatusFromErrno(errno, "set mode of " + dir.HostPath());
  }
  return Status::Ok();
}

Status Platform::SetDirectoryOwner(Directory& dir, uint32_t owner, uint32_t group) {
  // As with files, an id of all ones leaves that part unchanged, and the mode is best set
  // afterwards.
  if (::fchown(FdOf(dir), uid_t(owner), gid_t(group)) != 0) {
    return StatusFromErrno(errno, "set owner of " + dir.HostPath());
  }
  return Status::Ok();
}

Status Platform::SetDirectoryTime(Directory& dir, const FileTime& time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time alone; tv_sec is ignored with it. Making, renaming or removing an entry
  // sets the modification time anew, so this call comes after all changes in the directory.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(time.seconds);
  times[1].tv_nsec = time.nanoseconds;
  if (::futimens(FdOf(dir), times) != 0) {
    return StatusFromErrno(errno, "set time of " + dir.HostPath());
  }
  return Status::Ok();
}

Status Platform::SyncDirectory(Directory& dir) {
  int r;
  do {
    // Flushes the directory's entries, that is names made, renamed or removed in it, not the
    // contents of the files they name.
    r = ::fsync(FdOf(dir));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Status::Ok() : StatusFromErrno(errno, "flush " + dir.HostPath());
}

Status Platform::SyncFileSystem(Directory& dir) {
  int r;
  do {
    // One call for everything unwritten on the file system that holds dir, other programs' files
    // included; it can replace many single flushes but may take long.
    r = ::syncfs(FdOf(dir));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? Status::Ok() : StatusFromErrno(errno, "flush the file system of " + dir.HostPath());
}

// The path leads to the open directory itself even after a rename, but only within this process
// and only while dir stays open, because "self" and the number mean something else elsewhere.
Status Platform::ReachPath(Directory& dir, std::string* hostPath) {
  *hostPath = "/proc/self/fd/" + std::to_string(FdOf(dir));
  return Status::Ok();
}

Status Platform::WorkingDirectory(std::string* hostPath) {
  // Given a null buffer and size 0, getcwd allocates as much as the path needs, so no length limit
  // is set here and the result must be released with free.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return StatusFromErrno(errno, "the working directory");
  *hostPath = cwd;
  std::free(cwd);
  return Status::Ok();
}

// The effective uid, the same one MayFollow judges links by.
uint32_t Platform::RunningUser() { return uint32_t(::geteuid()); }

// Wall-clock time, comparable with the modification times of files. It can be set back, so
// intervals belong to MonotonicMilliseconds. If the clock cannot be read, a default FileTime is
// returned.
FileTime Platform::Now() {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return FileTime();
  return {int64_t(now.tv_sec), int32_t(now.tv_nsec)};
}

Status Platform::StatPath(const std::string& hostPath, bool followLink, EntryInfo* info) {
  if (hostPath.empty()) return Status::NotFound("an empty path");
  struct stat st;
  // Unlike StatAt, this does not apply the link rule: followLink only chooses between stat and
  // lstat, and nothing is opened.
  if ((followLink ? ::stat(hostPath.c_str(), &st) : ::lstat(hostPath.c_str(), &st)) != 0)
    return StatusFromErrno(errno, "stat " + hostPath);
  DescribeEntry(st, info);
  return Status::Ok();
}

// ---- Files rewritten in place, by host name ---------------------------------

Status Platform::OpenFileForUpdateAt(Directory& dir, const std::string& name,
                                     std::unique_ptr<PlatformFile>* file,
                                     EntryInfo* info) {
  // The contents stay as they are, since O_TRUNC is not given; a caller that writes less than was
  // there has to cut the rest off with Truncate.
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  // Without O_CREAT nothing is made, and O_NOFOLLOW refuses a link as the
  // name itself.
  return OpenRegularAt(FdOf(dir), name, ChildPath(dir.HostPath(), name),
                       O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, file, info);
}

Status Platform::RemoveDirectoryAt(Directory& dir, const std::string& name) {
  if (Status s = CheckName(dir, name); !s.ok()) return s;
  // CheckName lets these two through, as they hold no slash, so they are refused here before the
  // system is asked.
  if (name == "." || name == "..") {
    return Status::Invalid(ChildPath(dir.HostPath(), name) + ": not a name to remove");
  }
  // Removes an empty directory only; one with entries, or a link to a directory, fails and stays.
  if (::unlinkat(FdOf(dir), name.c_str(), AT_REMOVEDIR) != 0) {
    return StatusFromErrno(errno, "remove directory " + ChildPath(dir.HostPath(), name));
  }
  return Status::Ok();
}

bool Platform::IsTerminal(StandardStream stream) {
  // Any value other than kInput and kOutput is taken for standard error.
  const int fd = stream == StandardStream::kInput    ? STDIN_FILENO
                 : stream == StandardStream::kOutput ? STDOUT_FILENO
                                                     : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

}  // namespace kovra
