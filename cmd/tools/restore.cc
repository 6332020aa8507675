#include "restore.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "backup_manifest.h"
#include "core/ascii.h"
#include "core/platform.h"
#include "core/printable.h"
#include "core/share.h"
#include "formats.h"
#include "held_file.h"
#include "set.h"
#include "text.h"

namespace kovra::tools {
namespace {

namespace fs = std::filesystem;

// The manifest key that marks a tree as the undo of a restore, and the key
// of each file that restore made (an absence a tree of files cannot hold).
constexpr const char* kUndoKey = "undo-of";
constexpr const char* kCreatedKey = "created";
constexpr size_t kManifestLimit = size_t(1) << 20;

fs::path AbsoluteHost(const std::string& path) {
  std::error_code error;
  fs::path p = fs::absolute(path, error);
  return (error ? fs::path(path) : p).lexically_normal();
}

std::string Strip(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

fs::path Below(const fs::path& root, const std::string& place) {
  return place == "." ? root : (root / place).lexically_normal();
}

bool SameAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// A place as the manifest keeps them: relative, no "." or ".." inside.
bool IsPlace(const std::string& place) {
  if (place.empty() || place.front() == '/') return false;
  for (const fs::path& c : fs::path(place)) {
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}

// The extra keys of a manifest written by a restore, which the parser of
// backup_manifest.h skips.
void ReadUndoKeys(const std::string& text, bool* undo, std::vector<std::string>* created) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    std::string value;
    if (!UnescapeBytes(line.substr(space + 1), &value)) continue;
    if (key == kUndoKey) *undo = true;
    if (key == kCreatedKey && IsPlace(value)) created->push_back(value);
  }
}

struct Dir {
  fs::path backup;  // host path in the backup
  fs::path live;    // path in the installation
};

// Whether the identity of path is among ids.
bool IdentityIn(const std::string& path, const std::vector<FileId>& ids) {
  FileId id;
  return CurrentPlatform().Identify(path, &id).ok() &&
         std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<FileId> IdentitiesOf(const std::vector<InstallationDir>& dirs) {
  std::vector<FileId> ids;
  for (const InstallationDir& d : dirs) {
    FileId id;
    if (CurrentPlatform().Identify(d.path, &id).ok()) ids.push_back(id);
  }
  return ids;
}

// Makes dir and those of its parents below root that are missing; each
// must be a directory, not a link, unless it is one of the directories ids
// names.
Status MakeDirs(const fs::path& root, const fs::path& dir, const std::vector<FileId>& ids,
                std::vector<std::string>* made) {
  fs::path at = root;
  for (const fs::path& c : dir.lexically_relative(root)) {
    if (c == ".") continue;
    at /= c;
    PathInfo info;
    const Status s = CurrentPlatform().Inspect(at.string(), &info);
    if (s.ok() && info.kind == PathKind::kDirectory) continue;
    if (s.ok() && info.kind == PathKind::kLink && IdentityIn(at.string(), ids)) continue;
    if (s.ok()) return Status::Invalid(at.string() + ": not a directory");
    if (!s.IsNotFound()) return s;
    if (Status m = CurrentPlatform().MakeDirectory(at.string()); !m.ok()) return m;
    if (made) made->push_back(at.string());
  }
  return Status::Ok();
}

// Copies [0, length) of in to offset 0 of out, in pieces.
Status CopyBytes(PlatformFile& in, PlatformFile& out, int64_t length,
                 const std::string& inName, const std::string& outName) {
  std::vector<uint8_t> buffer(std::min<int64_t>(length, int64_t(kReadPiece)));
  for (int64_t at = 0; at < length;) {
    const size_t want = size_t(std::min<int64_t>(length - at, int64_t(kReadPiece)));
    size_t got = 0;
    if (Status s = in.ReadAt(at, buffer.data(), want, &got); !s.ok()) return s;
    if (got < want) return Status::IoError(inName + ": became shorter while it was read");
    size_t done = 0;
    if (Status s = out.WriteAt(at, buffer.data(), got, &done); !s.ok()) {
      return s.IsNoSpace() ? Status::NoSpace(outName + ": " + s.message())
                           : Status::IoError(outName + ": " + s.message());
    }
    at += int64_t(got);
  }
  return Status::Ok();
}

Status OpenFile(const std::string& path, const OpenFlags& flags,
                std::unique_ptr<PlatformFile>* file) {
  return CurrentPlatform().Open(path, flags, ShareMode::kDenyNone, file);
}

OpenFlags ReadOnlyRegular() {
  OpenFlags f;
  f.read = true;
  f.noFollow = true;
  return f;
}

// Restores one file as the header describes; undoPath is where its old
// content goes (unused for a file made).
Status RestoreOne(RestoreFile* file, const std::string& undoPath) {
  std::unique_ptr<PlatformFile> source;
  if (Status s = OpenFile(file->backupPath, ReadOnlyRegular(), &source); !s.ok()) return s;
  int64_t length = 0;
  if (Status s = source->Size(&length); !s.ok()) return s;
  FileTime sourceTime;
  const bool haveTime = source->GetModTime(&sourceTime).ok();

  OpenFlags flags;
  flags.read = flags.write = true;
  flags.noFollow = true;
  PathInfo backupInfo;
  if (file->create) {
    if (Status s = CurrentPlatform().Inspect(file->backupPath, &backupInfo); !s.ok()) return s;
    flags.create = flags.exclusive = true;
    flags.permissions = 0600;
  }
  Status why;
  Stream* live = OpenStream(file->livePath, flags, ShareMode::kDenyNone, &why);
  if (live == nullptr) return why.ok() ? Status::IoError(file->livePath + ": open") : why;
  struct Closer {
    Stream* s;
    ~Closer() { CloseStream(s); }
  } closer{live};
  live->Locks().SetRecordSize(FormatOfFile(file->livePath).recordSize);
  if (file->create) {
    // Never a set-id or sticky bit, whoever runs the restore.
    if (Status s = live->File().SetPermissions(backupInfo.permissions & 0777); !s.ok()) {
      return s;
    }
  }

  // The hold covers the old length and the new, so that no node reads a
  // record of the part being added either; taken again when a node changed
  // the length meanwhile.
  RangeHold hold;
  int64_t old = 0;
  for (int round = 0;; ++round) {
    old = FileLength64(live);
    if (old < 0) return Status::IoError(file->livePath + ": its length cannot be had");
    const int64_t span = std::max(old, length);
    hold = HoldRange(live, 0, span, LockMode::kExclusive);
    if (!hold.ok()) {
      if (hold.outcome() == LockOutcome::kBusy) {
        return Status::Busy(file->livePath + ": kept locked by another program" +
                            DescribeHolder(live, 0, span, LockMode::kExclusive));
      }
      return Status::NoLocking(file->livePath + ": cannot be locked");
    }
    if (FileLength64(live) == old) break;
    hold.Release();
    if (round == 8) {
      return Status::Busy(file->livePath + ": kept changing length while it was locked");
    }
  }
  file->replaced = old;
  PlatformFile& out = live->File();

  // The old content first, flushed, before a byte of it is overwritten.
  std::unique_ptr<PlatformFile> undo;
  if (!file->create) {
    PathInfo liveInfo;
    if (Status s = CurrentPlatform().Inspect(file->livePath, &liveInfo); !s.ok()) return s;
    OpenFlags u;
    u.read = u.write = u.create = u.exclusive = u.noFollow = true;
    u.permissions = 0600;
    if (Status s = OpenFile(undoPath, u, &undo); !s.ok()) return s;
    if (Status s = CopyBytes(out, *undo, old, file->livePath, undoPath); !s.ok()) return s;
    FileTime liveTime;
    if (out.GetModTime(&liveTime).ok()) (void)undo->SetModTime(liveTime);
    if (Status s = undo->SetPermissions(liveInfo.permissions & 0777); !s.ok()) return s;
    if (Status s = undo->Sync(); !s.ok()) return s;
  }

  Status wrote = CopyBytes(*source, out, length, file->backupPath, file->livePath);
  if (wrote.ok()) wrote = out.Truncate(length);
  if (wrote.ok()) wrote = out.Sync();
  if (!wrote.ok()) {
    if (file->create) {
      (void)out.Truncate(0);
      return Status(wrote);
    }
    // Put the old content back while the file is still held, so no node
    // ever reads the half-written one.
    Status back = CopyBytes(*undo, out, old, undoPath, file->livePath);
    if (back.ok()) back = out.Truncate(old);
    if (back.ok()) back = out.Sync();
    const std::string state = back.ok() ? "; its old content was put back"
                                        : "; it is left partly written, its old "
                                          "content is in " + undoPath;
    const std::string message = wrote.message() + state;
    return wrote.IsNoSpace() ? Status::NoSpace(message) : Status::IoError(message);
  }
  if (haveTime) (void)out.SetModTime(sourceTime);
  file->restored = true;
  return Status::Ok();
}

// Refuses an undo tree inside the installation: it, or an existing
// ancestor of it, is one of the installation's directories.
Status RefuseInside(const std::vector<FileId>& ids, const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (IdentityIn(p.string(), ids)) {
      return Status::Invalid(dir.string() + ": lies inside the installation");
    }
    if (p == p.parent_path()) break;
  }
  return Status::Ok();
}

// Writes text as a new file at path, flushed.
Status WriteNewFile(const std::string& path, const std::string& text) {
  OpenFlags f;
  f.write = f.create = f.exclusive = f.noFollow = true;
  f.permissions = 0644;
  std::unique_ptr<PlatformFile> file;
  if (Status s = OpenFile(path, f, &file); !s.ok()) return s;
  size_t done = 0;
  if (Status s = file->WriteAt(0, text.data(), text.size(), &done); !s.ok()) return s;
  return file->Sync();
}

}  // namespace

int RestoreReport::Restored() const {
  return int(std::count_if(files.begin(), files.end(),
                           [](const RestoreFile& f) { return f.restored; }));
}

Status RestoreInstallation(const std::string& backupRoot, const Installation& live,
                           const RestoreOptions& options, RestoreReport* report) {
  *report = RestoreReport();
  if (ShareLoaded == 0) DetectShare();
  const fs::path root = AbsoluteHost(backupRoot);
  const std::string shownRoot = EscapeControls(backupRoot);

  // What the tree is.
  const std::string manifestPath = (root / kBackupManifestName).string();
  std::string text;
  if (Status s = ReadInputFile(manifestPath, kManifestLimit, &text); !s.ok()) {
    return s.IsNotFound() ? Status::NotFound(shownRoot + ": no " + kBackupManifestName +
                                             "; not a tree kovra-backup made")
                          : s;
  }
  BackupManifest manifest;
  if (Status s = ParseBackupManifest(text, &manifest); !s.ok()) {
    return Status::Invalid(EscapeControls(manifestPath) + ": " + s.message());
  }
  std::vector<std::string> created;
  ReadUndoKeys(text, &report->undoOfRestore, &created);

  Installation backup;
  backup.systemDir = Below(root, manifest.systemPlace).string();
  for (const std::string& p : manifest.nodePlaces) {
    backup.nodeDirs.push_back(Below(root, p).string());
  }

  // A backup that does not check clean is not put back; an undo tree is
  // the state before a restore, whatever it was, and is only reported.
  CheckOptions check;
  check.resolveSystemDir = false;
  check.progress = options.progress;
  report->backupCheck = CheckInstallation(backup.systemDir, backup.nodeDirs, check);
  if (!report->backupCheck.Clean() && !report->undoOfRestore) {
    return Status::Invalid(shownRoot +
                           ": the backup does not check clean (see the findings); "
                           "nothing was restored");
  }

  // The live root: the live system directory less the system place.
  fs::path liveRoot = AbsoluteHost(live.systemDir);
  if (manifest.systemPlace != ".") {
    std::vector<std::string> parts;
    for (const fs::path& c : fs::path(manifest.systemPlace)) parts.push_back(c.string());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const fs::path tail = fs::path(Strip(liveRoot)).filename();
      if (!SameAscii(tail.string(), *it)) {
        return Status::Invalid(shownRoot + ": its system directory lies at \"" +
                               EscapeControls(manifest.systemPlace) +
                               "\" below its root, the installation's at " +
                               EscapeControls(live.systemDir) +
                               ", which does not end so: not the same layout");
      }
      liveRoot = fs::path(Strip(liveRoot)).parent_path();
    }
  }

  // The plan: every file of the backup, where it goes, what it replaces.
  const std::vector<FileId> liveIds = IdentitiesOf(InstallationDirs(live));
  // The directories that may be links of the operator's own: the system and
  // node directories themselves, never an MWORK or NWORK below them, which
  // the programs run on the nodes can reach.
  std::vector<FileId> topIds;
  for (const std::string& d : live.nodeDirs) {
    FileId id;
    if (CurrentPlatform().Identify(d, &id).ok()) topIds.push_back(id);
  }
  if (FileId id; CurrentPlatform().Identify(live.systemDir, &id).ok()) topIds.push_back(id);
  std::vector<Dir> dirs;
  for (const InstallationDir& d : InstallationDirs(backup)) {
    const fs::path b = AbsoluteHost(d.path);
    const fs::path rel = b.lexically_relative(root);
    dirs.push_back({b, rel == "." ? liveRoot : (liveRoot / rel).lexically_normal()});
  }
  for (const Dir& d : dirs) {
    PathInfo info;
    const Status s = CurrentPlatform().Inspect(Strip(d.live), &info);
    if (s.IsNotFound()) continue;  // made when restoring
    if (!s.ok()) return s;
    if (info.kind == PathKind::kDirectory) continue;
    if (info.kind == PathKind::kLink && IdentityIn(Strip(d.live), topIds)) continue;
    return Status::Invalid(Strip(d.live) + ": not a directory (" +
                           (info.kind == PathKind::kLink ? "a symbolic link" : "not a "
                                                                               "directory") +
                           "); nothing was restored");
  }
  std::vector<FileId> backupIds;
  for (const std::string& path : InstallationFiles(backup)) {
    const fs::path p = AbsoluteHost(path);
    const fs::path parent = p.parent_path();
    const auto d = std::find_if(dirs.begin(), dirs.end(),
                                [&](const Dir& x) { return x.backup == parent; });
    if (d == dirs.end()) continue;
    if (parent == root && p.filename() == kBackupManifestName) continue;
    RestoreFile f;
    f.backupPath = p.string();
    f.livePath = (d->live / p.filename()).string();
    f.place = p.lexically_relative(root).string();
    PathInfo info;
    if (Status s = CurrentPlatform().Inspect(f.backupPath, &info); !s.ok()) return s;
    if (info.kind != PathKind::kRegular) {
      return Status::Invalid(EscapeControls(f.backupPath) +
                             ": a symbolic link or not a regular file in the backup; not "
                             "followed, nothing was restored");
    }
    f.bytes = info.size;
    const Status s = CurrentPlatform().Inspect(f.livePath, &info);
    if (s.IsNotFound()) {
      f.create = true;
    } else if (!s.ok()) {
      return Status(s.IsAmbiguous() ? Status::Ambiguous(s.message() + "; nothing was restored")
                                    : s);
    } else if (info.kind != PathKind::kRegular) {
      return Status::Invalid(EscapeControls(f.livePath) +
                             (info.kind == PathKind::kLink ? ": a symbolic link"
                                                            : ": not a regular file") +
                             " in the installation; not followed, nothing was restored");
    } else {
      f.replaced = info.size;
      FileId a, b;
      if (CurrentPlatform().Identify(f.livePath, &a).ok() &&
          CurrentPlatform().Identify(f.backupPath, &b).ok() && a == b) {
        return Status::Invalid(EscapeControls(f.livePath) +
                               ": the same file as the backup's; nothing was restored");
      }
    }
    report->files.push_back(f);
  }
  std::sort(report->files.begin(), report->files.end(),
            [](const RestoreFile& a, const RestoreFile& b) { return a.livePath < b.livePath; });
  for (const std::string& c : created) report->leftInPlace.push_back(Strip(liveRoot / c));
  if (options.dryRun) return Status::Ok();

  // The undo tree, with its manifest first, so that a restore cut short
  // leaves one that undoes what it did.
  fs::path undo;
  if (!options.undoDir.empty()) {
    undo = AbsoluteHost(options.undoDir);
  } else {
    const std::string base = Strip(root) + ".undo";
    for (int n = 1; n < 1000 && undo.empty(); ++n) {
      const std::string candidate = n == 1 ? base : base + "." + std::to_string(n);
      PathInfo info;
      if (CurrentPlatform().Inspect(candidate, &info).IsNotFound()) undo = candidate;
    }
    if (undo.empty()) return Status::Invalid(base + ".*: all taken; give --undo=DIR");
  }
  if (Status s = RefuseInside(liveIds, undo); !s.ok()) return s;
  {
    PathInfo info;
    const Status s = CurrentPlatform().Inspect(Strip(undo), &info);
    if (s.ok()) {
      return Status::Invalid(Strip(undo) +
                             ": exists; the undo tree goes into a new directory");
    }
    if (!s.IsNotFound()) return s;
  }
  if (Status s = CurrentPlatform().MakeDirectory(Strip(undo)); !s.ok()) return s;
  report->undoDir = Strip(undo);
  for (const Dir& d : dirs) {
    if (Status s = MakeDirs(undo, Below(undo, d.backup.lexically_relative(root).string()),
                            {}, nullptr);
        !s.ok()) {
      return s;
    }
  }
  BackupManifest undoManifest = manifest;
  undoManifest.source = Strip(liveRoot);
  std::string undoText = FormatBackupManifest(undoManifest);
  undoText += std::string(kUndoKey) + " " + EscapeBytes(Strip(root)) + "\n";
  for (const RestoreFile& f : report->files) {
    if (f.create) undoText += std::string(kCreatedKey) + " " + EscapeBytes(f.place) + "\n";
  }
  if (Status s = WriteNewFile((undo / kBackupManifestName).string(), undoText); !s.ok()) {
    return s;
  }

  // The live directories that are missing (a node directory lost), then the
  // files, one at a time.
  for (const Dir& d : dirs) {
    if (Status s = MakeDirs(liveRoot, d.live, topIds, &report->madeDirs); !s.ok()) return s;
  }
  int done = 0;
  for (RestoreFile& f : report->files) {
    if (Status s = RestoreOne(&f, (undo / f.place).string()); !s.ok()) return s;
    if (options.progress) options.progress(f.place, ++done, int64_t(report->files.size()));
  }

  // The check of what the nodes now see; the node directories the backup
  // names are checked too, found or not by the installation's search.
  std::vector<std::string> nodes = live.nodeDirs;
  std::vector<FileId> nodeIds;
  for (const std::string& n : nodes) {
    FileId id;
    if (CurrentPlatform().Identify(n, &id).ok()) nodeIds.push_back(id);
  }
  for (const std::string& p : manifest.nodePlaces) {
    const std::string dir = Strip(Below(liveRoot, p));
    if (!IdentityIn(dir, nodeIds)) nodes.push_back(dir);
  }
  CheckOptions liveOptions;
  liveOptions.progress = options.progress;
  report->liveCheck = CheckInstallation(live.systemDir, nodes, liveOptions);
  return Status::Ok();
}

}  // namespace kovra::tools
