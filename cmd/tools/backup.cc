#include "backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/share.h"
#include "formats.h"
#include "held_file.h"

namespace kovra::tools {
namespace {

namespace fs = std::filesystem;

Status Errno(const std::string& what) {
  return Status::IoError(what + ": " + std::strerror(errno));
}

fs::path Normal(const std::string& path) {
  std::error_code error;
  fs::path p = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::absolute(path).lexically_normal() : p;
}

// The nearest directory that holds every one of dirs.
fs::path CommonAncestor(const std::vector<fs::path>& dirs) {
  fs::path common = dirs.front();
  for (const fs::path& dir : dirs) {
    fs::path shared;
    auto a = common.begin(), b = dir.begin();
    for (; a != common.end() && b != dir.end() && *a == *b; ++a, ++b) shared /= *a;
    common = shared;
  }
  return common;
}

// Refuses a dest inside the installation: dest, or an existing ancestor of
// it, is one of the installation's directories.
Status RefuseInside(const std::vector<InstallationDir>& dirs, const fs::path& dest) {
  std::vector<std::pair<FileId, std::string>> ids;
  for (const InstallationDir& d : dirs) {
    FileId id;
    if (CurrentPlatform().Identify(d.path, &id).ok()) ids.push_back({id, d.path});
  }
  for (fs::path p = dest; !p.empty(); p = p.parent_path()) {
    FileId id;
    if (CurrentPlatform().Identify(p.string(), &id).ok()) {
      for (const auto& [dirId, dir] : ids) {
        if (id == dirId) {
          return Status::Invalid(dest.string() + ": lies inside the installation (" +
                                 dir + ")");
        }
      }
    }
    if (p == p.parent_path()) break;
  }
  return Status::Ok();
}

// Copies source into a new file target under a shared hold of the whole
// source; the copy gets the source's time and permission bits.
Status CopyOne(const std::string& source, const std::string& target,
               const ProgressFunction& progress, const std::string& what,
               int64_t* bytes) {
  HeldFile in;
  if (Status s = in.Open(source, LockMode::kShared, FormatOfFile(source).recordSize);
      !s.ok()) {
    return s;
  }
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) return Errno(source);
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(target);
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } closer{fd};
  std::vector<uint8_t> buffer(kReadPiece);
  for (int64_t at = 0; at < in.length();) {
    const size_t want = size_t(std::min<int64_t>(in.length() - at, int64_t(kReadPiece)));
    size_t got = 0;
    if (Status s = in.Read(at, buffer.data(), want, &got); !s.ok()) return s;
    if (got < want) return Status::IoError(source + ": became shorter while it was held");
    for (size_t done = 0; done < got;) {
      const ssize_t w = ::write(fd, buffer.data() + done, got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Errno(target);
      done += size_t(w);
    }
    at += int64_t(got);
    *bytes += int64_t(got);
    if (progress) progress(what, at, in.length());
  }
  FileTime time;
  if (Status s = in.stream()->File().GetModTime(&time); !s.ok()) return s;
  in.Close();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(time.seconds);
  times[1].tv_nsec = time.nanoseconds;
  if (::fchmod(fd, st.st_mode & 07777) != 0) return Errno(target);
  if (::futimens(fd, times) != 0) return Errno(target);
  if (::fsync(fd) != 0) return Errno(target);
  return Status::Ok();
}

}  // namespace

Status BackupInstallation(const Installation& installation, const std::string& dest,
                          const ProgressFunction& progress, BackupReport* report) {
  *report = BackupReport();
  if (ShareLoaded == 0) DetectShare();
  const std::vector<InstallationDir> dirs = InstallationDirs(installation);
  const fs::path target = Normal(dest);
  if (Status s = RefuseInside(dirs, target); !s.ok()) return s;
  std::error_code error;
  if (fs::exists(target, error)) {
    if (!fs::is_directory(target, error))
      return Status::Invalid(dest + ": not a directory");
    if (!fs::is_empty(target, error)) {
      return Status::Invalid(dest +
                             ": not empty; a backup goes into a new or empty "
                             "directory");
    }
  } else if (!fs::create_directory(target, error)) {
    return Status::IoError(dest + ": cannot be made: " + error.message());
  }

  // Where each directory goes: its place below the common ancestor.
  std::vector<fs::path> sources;
  for (const InstallationDir& d : dirs) sources.push_back(Normal(d.path));
  const fs::path common = CommonAncestor(sources);
  auto placeOf = [&](const fs::path& dir) {
    const fs::path relative = dir.lexically_relative(common);
    return relative == "." ? target : target / relative;
  };
  for (const fs::path& dir : sources) {
    fs::create_directories(placeOf(dir), error);
    if (error) return Status::IoError(placeOf(dir).string() + ": " + error.message());
  }
  report->systemDir = placeOf(Normal(installation.systemDir)).string();
  for (const std::string& node : installation.nodeDirs) {
    report->nodeDirs.push_back(placeOf(Normal(node)).string());
  }

  for (const std::string& file : InstallationFiles(installation)) {
    // Placed by the directory it is listed in and under the name listed: a
    // link is copied as the file it leads to, but where the link is, never
    // where its target lies (which may be outside the installation).
    const fs::path listed(file);
    const fs::path name = listed.filename();
    const fs::path to = placeOf(Normal(listed.parent_path().string())) / name;
    if (Status s = CopyOne(file, to.string(), progress, name.string(), &report->bytes);
        !s.ok()) {
      return s;
    }
    ++report->files;
  }
  // The directories' times last, once nothing more is written into them,
  // the deepest first.
  std::vector<fs::path> byDepth = sources;
  std::sort(byDepth.begin(), byDepth.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const fs::path& dir : byDepth) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) continue;
    struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::utimensat(AT_FDCWD, placeOf(dir).c_str(), times, 0);
  }

  CheckOptions options;
  options.resolveSystemDir = false;
  options.progress = progress;
  report->check = CheckInstallation(report->systemDir, report->nodeDirs, options);
  return Status::Ok();
}

}  // namespace kovra::tools
