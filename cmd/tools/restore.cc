#include "restore.h"

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <utility>

#include "backup_manifest.h"
#include "core/ascii.h"
#include "core/locks.h"
#include "core/platform.h"
#include "core/printable.h"
#include "core/share.h"
#include "formats.h"
#include "held_file.h"
#include "text.h"

namespace kovra::tools {
// A namespace of its own: a unity build merges the anonymous namespaces of
// the tools' units, whose helpers have names like these.
namespace restoring {
namespace {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

// The manifest key that marks a tree as the undo of a restore, the key of
// each file that restore was to make, and the key of each file it made,
// with what tells it from another file of that name later: its identity,
// length and modification time, as the restore left it (an inode number
// alone is handed out again as soon as a file is removed).
constexpr const char* kUndoKey = "undo-of";
constexpr const char* kCreatedKey = "created";
constexpr const char* kMadeKey = "made";
constexpr const char* kMadeDirectoryKey = "made-directory";  // DEVICE:INODE PLACE
constexpr size_t kManifestLimit = size_t(1) << 20;
constexpr int64_t kAnyLength = int64_t(1) << 62;
constexpr const char* kChangedSince =
    "not the file the restore being undone made, or changed since (its identity, "
    "length or time differs)";

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string PathOfParts(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& p : parts) path += "/" + p;
  return path.empty() ? "/" : path;
}

// A place's components; none for the root itself.
std::vector<std::string> PlaceParts(const std::string& place) {
  if (place == ".") return {};
  return SplitOn(place, '/');
}

std::string PlaceJoin(const std::string& place, const std::string& name) {
  return place == "." ? name : place + "/" + name;
}

// A place as the manifest keeps them: relative, no "." or ".." inside.
bool IsFilePlace(const std::string& place) {
  if (place.empty() || place.front() == '/') return false;
  for (const std::string& c : SplitOn(place, '/')) {
    if (c.empty() || c == "." || c == "..") return false;
  }
  return true;
}

std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return Folded(a) == Folded(b);
}

bool HasId(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A file as the restore made it.
struct MadeFile {
  FileId id;
  int64_t size = 0;
  FileTime modTime;
  bool operator==(const MadeFile&) const = default;
};

std::string MadeText(const MadeFile& m) {
  return std::to_string(m.id.device) + ":" + std::to_string(m.id.inode) + " " +
         std::to_string(m.size) + " " + std::to_string(m.modTime.seconds) + "." +
         std::to_string(m.modTime.nanoseconds);
}

MadeFile MadeOf(const EntryInfo& info) { return {info.id, info.size, info.modTime}; }

// Decimal digits into *value; false for anything else or an overflow.
bool ParseDecimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *value = v;
  return true;
}

// "DEVICE:INODE" read back.
bool ParseFileId(const std::string& text, FileId* id) {
  const std::vector<std::string> parts = SplitOn(text, ':');
  return parts.size() == 2 && ParseDecimal(parts[0], &id->device) &&
         ParseDecimal(parts[1], &id->inode);
}

std::string IdText(const FileId& id) {
  return std::to_string(id.device) + ":" + std::to_string(id.inode);
}

// MadeText read back ("DEVICE:INODE SIZE SECONDS.NANOSECONDS").
bool ParseMade(const std::string& text, MadeFile* made) {
  const std::vector<std::string> fields = SplitOn(text, ' ');
  if (fields.size() != 3) return false;
  const std::vector<std::string> id = SplitOn(fields[0], ':');
  const std::vector<std::string> time = SplitOn(fields[2], '.');
  uint64_t device = 0, inode = 0, size = 0, seconds = 0, nanoseconds = 0;
  if (id.size() != 2 || time.size() != 2 || !ParseDecimal(id[0], &device) ||
      !ParseDecimal(id[1], &inode) || !ParseDecimal(fields[1], &size) ||
      !ParseDecimal(time[0], &seconds) || !ParseDecimal(time[1], &nanoseconds) ||
      size > uint64_t(INT64_MAX) || seconds > uint64_t(INT64_MAX) ||
      nanoseconds > 999999999) {
    return false;
  }
  made->id = {device, inode};
  made->size = int64_t(size);
  made->modTime = {int64_t(seconds), int32_t(nanoseconds)};
  return true;
}

// The keys a restore adds to the manifest of its undo tree, which the parser
// of backup_manifest.h skips.
struct UndoKeys {
  bool undo = false;
  std::vector<std::string> created;
  std::map<std::string, MadeFile> made;  // by place
  std::vector<std::pair<std::string, FileId>> madeDirs;  // place, identity
};

UndoKeys ReadUndoKeys(const std::string& text) {
  UndoKeys keys;
  for (const std::string& line : SplitOn(text, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string key = line.substr(0, space);
    std::string value;
    if (!UnescapeBytes(line.substr(space + 1), &value)) continue;
    if (key == kUndoKey) keys.undo = true;
    if (key == kCreatedKey && IsFilePlace(value)) keys.created.push_back(value);
    if (key == kMadeDirectoryKey) {
      const size_t cut = value.find(' ');
      FileId id;
      if (cut != std::string::npos && ParseFileId(value.substr(0, cut), &id) &&
          IsFilePlace(value.substr(cut + 1))) {
        keys.madeDirs.emplace_back(value.substr(cut + 1), id);
      }
    }
    if (key == kMadeKey) {
      // The place last: it may hold blanks.
      size_t cut = 0;
      for (int blanks = 0; blanks < 3 && cut != std::string::npos; ++blanks) {
        cut = value.find(' ', cut == 0 ? 0 : cut + 1);
      }
      MadeFile made;
      if (cut != std::string::npos && ParseMade(value.substr(0, cut), &made) &&
          IsFilePlace(value.substr(cut + 1))) {
        keys.made[value.substr(cut + 1)] = made;
      }
    }
  }
  return keys;
}

// Who keeps [0, length) of file from being held in mode, as
// ", held by process 4242 (bbs-node)", or "" when the system cannot tell.
std::string HolderOf(PlatformFile& file, int64_t length, LockMode mode) {
  LockInfo holder;
  if (!file.FindBlocker(0, length, mode, &holder).ok() || holder.pid <= 0) return "";
  std::string who = ", held by process " + std::to_string(holder.pid);
  if (!holder.program.empty()) who += " (" + holder.program + ")";
  return who;
}

// Holds file exclusively from 0 to the larger of its length and atLeast,
// measured again once held and taken afresh when a node changed the length
// meanwhile, so that no node reads a byte of it while it is rewritten.
Status HoldWholeFile(LockGrants* grants, int64_t atLeast, const std::string& shown,
                     RangeHold* hold, int64_t* length) {
  PlatformFile& file = *grants->File();
  for (int round = 0; round < 8; ++round) {
    if (Status s = file.Size(length); !s.ok()) return s;
    const int64_t span = std::max(*length, atLeast);
    *hold = RangeHold(grants, 0, span, {LockMode::kExclusive, LockMode::kExclusive});
    if (!hold->ok()) {
      if (hold->outcome() == LockOutcome::kBusy) {
        return Status::Busy(shown + ": kept locked by another program" +
                            HolderOf(file, span, LockMode::kExclusive));
      }
      return Status::NoLocking(shown + ": cannot be locked");
    }
    int64_t again = 0;
    if (Status s = file.Size(&again); !s.ok()) return s;
    if (again == *length) return Status::Ok();
    hold->Release();
  }
  return Status::Busy(shown + ": kept changing length while it was locked");
}

// Copies [0, length) of in to offset 0 of out, in pieces.
Status CopyBytes(PlatformFile& in, PlatformFile& out, int64_t length,
                 const std::string& inName, const std::string& outName) {
  std::vector<uint8_t> buffer(size_t(std::min<int64_t>(length, int64_t(kReadPiece))));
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

// One directory of the backup and the live directory it goes to.
struct TreeDir {
  std::string place;       // below the backup's root
  std::string backupPath;  // for messages: below BACKUP as given
  std::unique_ptr<Directory> backup;
  std::string livePath;    // host path
  std::unique_ptr<Directory> live;  // null while it is to be made
  int parent = -1;         // for MWORK and NWORK: the directory holding it
  std::string liveName;    // for MWORK and NWORK: its name there (to make: the backup's)
  std::unique_ptr<Directory> undo;  // its place in the undo tree, once made
  std::vector<Platform::DirEntry> liveEntries;
};

// What RestoreFile does not say: where each file is reached.
struct Step {
  int dir = 0;
  std::string backupName;  // in the backup directory ("" for a removal)
  std::string liveName;    // in the live directory, as listed or to be made
  MadeFile made;           // for a removal: the file the restore made
};

class RestoreRun {
 public:
  RestoreRun(const std::string& backupRoot, const Installation& live,
             const RestoreOptions& options, RestoreReport* report)
      : platform_(CurrentPlatform()),
        root_(backupRoot),
        live_(live),
        options_(options),
        report_(report) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  Status Run() {
    if (Status s = ReadManifest(); !s.ok()) return s;
    if (Status s = CheckBackup(); !s.ok()) return s;
    if (Status s = FindLiveRoot(); !s.ok()) return s;
    if (Status s = OpenDirectories(); !s.ok()) return s;
    if (Status s = PlanFiles(); !s.ok()) return s;
    if (Status s = PlanRemovals(); !s.ok()) return s;
    SortPlan();
    if (options_.dryRun) return Status::Ok();
    if (Status s = MakeUndoTree(); !s.ok()) return s;
    if (Status s = MakeLiveDirectories(); !s.ok()) return s;
    int done = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
      RestoreFile& f = report_->files[i];
      const Status s = f.remove ? RemoveOne(f, steps_[i]) : RestoreOne(f, steps_[i]);
      if (!s.ok()) return s;
      if (options_.progress) {
        options_.progress(f.place, ++done, int64_t(report_->files.size()));
      }
    }
    if (Status s = RemoveMadeDirectories(); !s.ok()) return s;
    return CheckLive();
  }

 private:
  static std::string Shown(const std::string& s) { return EscapeControls(s); }

  Status ReadManifest() {
    if (Status s = platform_.OpenDirectory(root_, &rootDir_); !s.ok()) return s;
    std::unique_ptr<PlatformFile> file;
    EntryInfo info;
    const Status open = platform_.OpenFileAt(*rootDir_, kBackupManifestName, false, &file, &info);
    if (open.IsNotFound()) {
      return Status::NotFound(Shown(root_) + ": no " + kBackupManifestName +
                              "; not a tree kovra-backup made");
    }
    if (!open.ok()) return open;
    int64_t size = 0;
    if (Status s = file->Size(&size); !s.ok()) return s;
    const std::string path = JoinHostPath(root_, kBackupManifestName);
    if (size < 0 || uint64_t(size) > kManifestLimit) {
      return Status::Invalid(Shown(path) + ": longer than the " +
                             std::to_string(kManifestLimit) + " bytes read");
    }
    text_.assign(size_t(size), '\0');
    size_t done = 0;
    if (Status s = file->ReadAt(0, text_.data(), text_.size(), &done); !s.ok()) return s;
    text_.resize(done);
    if (Status s = ParseBackupManifest(text_, &manifest_); !s.ok()) {
      return Status::Invalid(Shown(path) + ": " + s.message());
    }
    keys_ = ReadUndoKeys(text_);
    report_->undoOfRestore = keys_.undo;
    return Status::Ok();
  }

  // A backup that does not check clean is not put back; an undo tree is the
  // state before a restore, whatever it was, and is only reported. The tree
  // is checked through its root's descriptor and its findings named below
  // BACKUP as given.
  Status CheckBackup() {
    std::string reach;
    if (Status s = platform_.ReachPath(*rootDir_, &reach); !s.ok()) return s;
    report_->backupCheck = CheckCopiedTree(reach, root_, manifest_.systemPlace,
                                           manifest_.nodePlaces, options_.progress);
    if (!report_->backupCheck.Clean() && !keys_.undo) {
      return Status::Invalid(Shown(root_) +
                             ": the backup does not check clean (see the findings); "
                             "nothing was restored");
    }
    return Status::Ok();
  }

  // The live root: the live system directory less the system place, whose
  // names must match ignoring case.
  Status FindLiveRoot() {
    std::string cwd;
    if (live_.systemDir.empty() || live_.systemDir[0] != '/') {
      if (Status s = platform_.WorkingDirectory(&cwd); !s.ok()) return s;
    }
    systemParts_ = AbsolutePathParts(live_.systemDir, cwd);
    rootParts_ = systemParts_;
    const std::vector<std::string> place = PlaceParts(manifest_.systemPlace);
    for (auto it = place.rbegin(); it != place.rend(); ++it) {
      if (rootParts_.empty() || !SameIgnoringCase(rootParts_.back(), *it)) {
        return Status::Invalid(Shown(root_) + ": its system directory lies at \"" +
                               Shown(manifest_.systemPlace) +
                               "\" below its root, the installation's at " +
                               Shown(live_.systemDir) +
                               ", which does not end so: not the same layout");
      }
      rootParts_.pop_back();
    }
    liveRoot_ = PathOfParts(rootParts_);
    return Status::Ok();
  }

  std::string Refused(const std::string& path, const std::string& what) const {
    return Shown(path) + ": " + what + "; nothing was restored";
  }

  // The live directory at place, reached from the live root one component at
  // a time without following a link; null when a component is missing (it
  // is made when restoring).
  Status WalkLive(const std::string& place, std::unique_ptr<Directory>* out) {
    out->reset();
    std::unique_ptr<Directory> at;
    if (Status s = platform_.OpenDirectory(liveRoot_, &at); !s.ok()) return s;
    std::string path = liveRoot_;
    for (const std::string& part : PlaceParts(place)) {
      path = JoinHostPath(path, part);
      std::unique_ptr<Directory> next;
      const Status s = platform_.OpenDirectoryAt(*at, part, &next);
      if (s.IsNotFound()) return Status::Ok();
      if (s.IsInvalid()) {
        EntryInfo info;
        const bool link = platform_.StatAt(*at, part, false, &info).ok() &&
                          info.kind == EntryKind::kLink;
        return Status::Invalid(Refused(
            path, link ? "not a directory (a symbolic link)" : "not a directory"));
      }
      if (!s.ok()) return s;
      at = std::move(next);
    }
    *out = std::move(at);
    return Status::Ok();
  }

  // The one entry of entries whose name is name ignoring case: Ok with
  // *found ("" when there is none), Ambiguous when several match.
  static Status MatchEntry(const std::vector<Platform::DirEntry>& entries,
                           const std::string& name, const std::string& dirPath,
                           Platform::DirEntry* found) {
    *found = Platform::DirEntry();
    const std::string folded = Folded(name);
    for (const Platform::DirEntry& e : entries) {
      if (Folded(e.name) != folded) continue;
      if (!found->name.empty()) {
        return Status::Ambiguous(Shown(JoinHostPath(dirPath, name)) +
                                 ": matches several names ignoring case (" +
                                 Shown(found->name) + ", " + Shown(e.name) +
                                 "); nothing was restored");
      }
      *found = e;
    }
    return Status::Ok();
  }

  Status OpenBackupPlace(const std::string& place, std::unique_ptr<Directory>* out) {
    std::unique_ptr<Directory> at;
    if (Status s = platform_.OpenDirectoryAt(*rootDir_, ".", &at); !s.ok()) return s;
    for (const std::string& part : PlaceParts(place)) {
      std::unique_ptr<Directory> next;
      if (Status s = platform_.OpenDirectoryAt(*at, part, &next); !s.ok()) {
        return s.IsInvalid() ? Status::Invalid(Shown(JoinHostPath(root_, place)) +
                                               ": not a directory of the backup (or a "
                                               "link); nothing was restored")
                             : s;
      }
      at = std::move(next);
    }
    *out = std::move(at);
    return Status::Ok();
  }

  Status AddTopDirectory(const std::string& place, bool system) {
    for (const auto& d : dirs_) {
      if (d->parent < 0 && d->place == place) return Status::Ok();
    }
    auto dir = std::make_unique<TreeDir>();
    dir->place = place;
    dir->backupPath = place == "." ? root_ : JoinHostPath(root_, place);
    if (Status s = OpenBackupPlace(place, &dir->backup); !s.ok()) return s;
    std::vector<std::string> parts = rootParts_;
    for (const std::string& p : PlaceParts(place)) parts.push_back(p);
    dir->livePath = system ? PathOfParts(systemParts_) : PathOfParts(parts);
    // The system and node directories themselves may be links of the
    // operator's layout: the ones the installation names are taken as it
    // reaches them. Any other is reached from the live root, never through
    // a link.
    std::unique_ptr<Directory> live;
    EntryInfo info;
    const std::string host = system ? live_.systemDir : dir->livePath;
    if (platform_.OpenDirectory(host, &live).ok() &&
        platform_.StatDirectory(*live, &info).ok() && HasId(topIds_, info.id)) {
      dir->live = std::move(live);
    } else if (system) {
      return Status::NotFound(Shown(live_.systemDir) + ": the system directory cannot be "
                                                       "opened; nothing was restored");
    } else if (Status s = WalkLive(place, &dir->live); !s.ok()) {
      return s;
    }
    dirs_.push_back(std::move(dir));
    const int index = int(dirs_.size()) - 1;
    return AddWorkDirectory(index, system ? "MWORK" : "NWORK");
  }

  // The MWORK or NWORK of the directory at index, as the backup has it and
  // matched in the live directory ignoring case; never a link there, which
  // the programs run on a node could have made.
  Status AddWorkDirectory(int index, const std::string& work) {
    TreeDir& top = *dirs_[size_t(index)];
    std::vector<Platform::DirEntry> entries;
    if (Status s = platform_.ListDirectory(*top.backup, &entries); !s.ok()) return s;
    Platform::DirEntry inBackup;
    if (Status s = MatchEntry(entries, work, top.backupPath, &inBackup); !s.ok()) return s;
    if (inBackup.name.empty()) return Status::Ok();
    auto dir = std::make_unique<TreeDir>();
    dir->place = PlaceJoin(top.place, inBackup.name);
    dir->backupPath = JoinHostPath(top.backupPath, inBackup.name);
    dir->parent = index;
    if (Status s = platform_.OpenDirectoryAt(*top.backup, inBackup.name, &dir->backup);
        !s.ok()) {
      if (!s.IsInvalid()) return s;
      return Status::Invalid(Refused(dir->backupPath, "not a directory (a symbolic link)"));
    }
    dir->liveName = inBackup.name;
    dir->livePath = JoinHostPath(top.livePath, inBackup.name);
    if (top.live) {
      if (Status s = platform_.ListDirectory(*top.live, &top.liveEntries); !s.ok()) return s;
      Platform::DirEntry found;
      if (Status s = MatchEntry(top.liveEntries, work, top.livePath, &found); !s.ok()) {
        return s;
      }
      if (!found.name.empty()) {
        dir->liveName = found.name;
        dir->livePath = JoinHostPath(top.livePath, found.name);
        EntryInfo info;
        if (Status s = platform_.StatAt(*top.live, found.name, false, &info); !s.ok()) {
          return s;
        }
        if (info.kind != EntryKind::kDirectory) {
          return Status::Invalid(Refused(dir->livePath, info.kind == EntryKind::kLink
                                                            ? "not a directory (a symbolic link)"
                                                            : "not a directory"));
        }
        if (Status s = platform_.OpenDirectoryAt(*top.live, found.name, &dir->live); !s.ok()) {
          return s;
        }
      }
    }
    dirs_.push_back(std::move(dir));
    return Status::Ok();
  }

  Status OpenDirectories() {
    for (const std::string& d : live_.nodeDirs) {
      std::unique_ptr<Directory> dir;
      EntryInfo info;
      if (platform_.OpenDirectory(d, &dir).ok() && platform_.StatDirectory(*dir, &info).ok()) {
        topIds_.push_back(info.id);
      }
    }
    {
      std::unique_ptr<Directory> dir;
      EntryInfo info;
      if (platform_.OpenDirectory(live_.systemDir, &dir).ok() &&
          platform_.StatDirectory(*dir, &info).ok()) {
        topIds_.push_back(info.id);
      }
    }
    if (Status s = AddTopDirectory(manifest_.systemPlace, true); !s.ok()) return s;
    for (const std::string& p : manifest_.nodePlaces) {
      if (Status s = AddTopDirectory(p, false); !s.ok()) return s;
    }
    for (const auto& d : dirs_) {
      EntryInfo info;
      if (d->live && platform_.StatDirectory(*d->live, &info).ok()) liveIds_.push_back(info.id);
      if (d->live) {
        if (Status s = platform_.ListDirectory(*d->live, &d->liveEntries); !s.ok()) return s;
      }
    }
    return Status::Ok();
  }

  // Every regular file of every backup directory, where it goes and what it
  // replaces; a link or a special file on either side refuses the restore.
  Status PlanFiles() {
    for (size_t index = 0; index < dirs_.size(); ++index) {
      TreeDir& d = *dirs_[index];
      std::vector<Platform::DirEntry> entries;
      if (Status s = platform_.ListDirectory(*d.backup, &entries); !s.ok()) return s;
      std::sort(entries.begin(), entries.end(),
                [](const Platform::DirEntry& a, const Platform::DirEntry& b) {
                  return a.name < b.name;
                });
      for (const Platform::DirEntry& e : entries) {
        if (d.place == "." && (e.name == kBackupManifestName ||
                               e.name == std::string(kBackupManifestName) + ".new")) {
          continue;
        }
        EntryInfo info;
        if (Status s = platform_.StatAt(*d.backup, e.name, false, &info); !s.ok()) return s;
        if (info.kind == EntryKind::kDirectory) continue;  // not the installation's data
        RestoreFile f;
        f.backupPath = JoinHostPath(d.backupPath, e.name);
        f.place = PlaceJoin(d.place, e.name);
        if (info.kind != EntryKind::kRegular) {
          return Status::Invalid(Refused(f.backupPath,
                                         "a symbolic link or not a regular file in the "
                                         "backup; not followed"));
        }
        f.bytes = info.size;
        const FileId backupId = info.id;
        Step step;
        step.dir = int(index);
        step.backupName = e.name;
        step.liveName = e.name;
        f.livePath = JoinHostPath(d.livePath, e.name);
        Platform::DirEntry found;
        if (Status s = MatchEntry(d.liveEntries, e.name, d.livePath, &found); !s.ok()) {
          return s;
        }
        if (found.name.empty()) {
          f.create = true;
        } else {
          step.liveName = found.name;
          f.livePath = JoinHostPath(d.livePath, found.name);
          EntryInfo now;
          if (Status s = platform_.StatAt(*d.live, found.name, false, &now); !s.ok()) return s;
          if (now.kind != EntryKind::kRegular) {
            return Status::Invalid(Refused(
                f.livePath, std::string(now.kind == EntryKind::kLink ? "a symbolic link"
                                                                     : "not a regular file") +
                                " in the installation; not followed"));
          }
          if (now.id == backupId) {
            return Status::Invalid(Refused(f.livePath, "the same file as the backup's"));
          }
          f.replaced = now.size;
        }
        report_->files.push_back(f);
        steps_.push_back(step);
      }
    }
    return Status::Ok();
  }

  // For an undo tree: the files the restore being undone made, each removed
  // when it is still that file; the others are left, with the reason.
  Status PlanRemovals() {
    for (const std::string& place : keys_.created) {
      const size_t cut = place.rfind('/');
      const std::string dirPlace = cut == std::string::npos ? "." : place.substr(0, cut);
      const std::string name = cut == std::string::npos ? place : place.substr(cut + 1);
      if (std::any_of(report_->files.begin(), report_->files.end(),
                      [&](const RestoreFile& f) { return f.place == place; })) {
        continue;  // the tree holds a file there after all: restored as such
      }
      int index = -1;
      for (size_t i = 0; i < dirs_.size(); ++i) {
        if (dirs_[i]->place == dirPlace) index = int(i);
      }
      if (index < 0 || !dirs_[size_t(index)]->live) continue;  // nowhere to be
      TreeDir& d = *dirs_[size_t(index)];
      Platform::DirEntry found;
      if (Status s = MatchEntry(d.liveEntries, name, d.livePath, &found); !s.ok()) return s;
      if (found.name.empty()) continue;  // gone already: as it was before
      const std::string livePath = JoinHostPath(d.livePath, found.name);
      const auto made = keys_.made.find(place);
      EntryInfo info;
      if (made == keys_.made.end()) {
        report_->leftInPlace.push_back(
            {livePath, "the restore being undone did not record making this file (it "
                       "stopped before)"});
        continue;
      }
      if (Status s = platform_.StatAt(*d.live, found.name, false, &info); !s.ok()) return s;
      if (info.kind != EntryKind::kRegular || !(MadeOf(info) == made->second)) {
        report_->leftInPlace.push_back({livePath, kChangedSince});
        continue;
      }
      RestoreFile f;
      f.livePath = livePath;
      f.place = place;
      f.remove = true;
      f.replaced = info.size;
      Step step;
      step.dir = index;
      step.liveName = found.name;
      step.made = made->second;
      report_->files.push_back(f);
      steps_.push_back(step);
    }
    return Status::Ok();
  }

  // In the order of the live host paths.
  void SortPlan() {
    std::vector<size_t> order(steps_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return report_->files[a].livePath < report_->files[b].livePath;
    });
    std::vector<RestoreFile> files;
    std::vector<Step> steps;
    for (const size_t i : order) {
      files.push_back(report_->files[i]);
      steps.push_back(steps_[i]);
    }
    report_->files = std::move(files);
    steps_ = std::move(steps);
  }

  // Refuses an undo tree inside the installation: the directory it is made
  // in, or one above it up to the root, is one of the installation's.
  Status RefuseInside(Directory& start, const std::string& undo) {
    std::unique_ptr<Directory> held;
    Directory* at = &start;
    for (int depth = 0; depth < 4096; ++depth) {
      EntryInfo info;
      if (Status s = platform_.StatDirectory(*at, &info); !s.ok()) return s;
      if (HasId(liveIds_, info.id) || HasId(topIds_, info.id)) {
        return Status::Invalid(Shown(undo) + ": lies inside the installation");
      }
      std::unique_ptr<Directory> up;
      if (Status s = platform_.OpenDirectoryAt(*at, "..", &up); !s.ok()) return s;
      EntryInfo above;
      if (Status s = platform_.StatDirectory(*up, &above); !s.ok()) return s;
      if (above.id == info.id) return Status::Ok();  // the root
      held = std::move(up);
      at = held.get();
    }
    return Status::Invalid(Shown(undo) + ": lies too deep to be judged");
  }

  Status MakeUndoTree() {
    std::string undo = options_.undoDir;
    while (undo.size() > 1 && undo.back() == '/') undo.pop_back();
    const bool chosen = !undo.empty();
    if (!chosen) undo = root_ + ".undo";
    const size_t cut = undo.rfind('/');
    const std::string parentPath = cut == std::string::npos ? "."
                                   : cut == 0               ? "/"
                                                            : undo.substr(0, cut);
    std::string name = cut == std::string::npos ? undo : undo.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
      return Status::Invalid(Shown(undo) + ": cannot be made");
    }
    std::unique_ptr<Directory> parent;
    if (Status s = platform_.OpenDirectory(parentPath, &parent); !s.ok()) {
      return Status::NotFound(Shown(undo) + ": cannot be made: " + s.message());
    }
    if (Status s = RefuseInside(*parent, undo); !s.ok()) return s;
    EntryInfo info;
    if (!chosen) {
      const std::string base = name;
      for (int n = 2; platform_.StatAt(*parent, name, false, &info).ok(); ++n) {
        if (n == 1000) return Status::Invalid(Shown(undo) + ".*: all taken; give --undo=DIR");
        name = base + "." + std::to_string(n);
      }
      undo = parentPath == "." && cut == std::string::npos ? name : JoinHostPath(parentPath, name);
    } else if (platform_.StatAt(*parent, name, false, &info).ok()) {
      return Status::Invalid(Shown(undo) + ": exists; the undo tree goes into a new directory");
    }
    if (Status s = platform_.MakeDirectoryAt(*parent, name, 0700); !s.ok()) return s;
    if (Status s = platform_.OpenDirectoryAt(*parent, name, &undoDir_); !s.ok()) return s;
    report_->undoDir = undo;
    for (auto& d : dirs_) {
      std::unique_ptr<Directory> at;
      if (Status s = platform_.OpenDirectoryAt(*undoDir_, ".", &at); !s.ok()) return s;
      for (const std::string& part : PlaceParts(d->place)) {
        const Status made = platform_.MakeDirectoryAt(*at, part, 0700);
        if (!made.ok() && !platform_.StatAt(*at, part, false, &info).ok()) return made;
        std::unique_ptr<Directory> next;
        if (Status s = platform_.OpenDirectoryAt(*at, part, &next); !s.ok()) return s;
        at = std::move(next);
      }
      d->undo = std::move(at);
    }
    BackupManifest undoManifest = manifest_;
    undoManifest.source = liveRoot_;
    undoText_ = FormatBackupManifest(undoManifest);
    undoText_ += std::string(kUndoKey) + " " + EscapeBytes(root_) + "\n";
    for (const RestoreFile& f : report_->files) {
      if (f.create) undoText_ += std::string(kCreatedKey) + " " + EscapeBytes(f.place) + "\n";
    }
    return WriteUndoManifest();
  }

  // Written whole under a temporary name, flushed and renamed over the last
  // one, so that the undo tree always has a whole manifest.
  Status WriteUndoManifest() {
    const std::string name = kBackupManifestName;
    const std::string temporary = name + ".new";
    std::unique_ptr<PlatformFile> file;
    if (Status s = platform_.CreateFileAt(*undoDir_, temporary, 0644, &file); !s.ok()) {
      return s;
    }
    size_t done = 0;
    Status s = file->WriteAt(0, undoText_.data(), undoText_.size(), &done);
    if (s.ok()) s = platform_.SyncFile(*file);
    file.reset();
    if (s.ok()) s = platform_.RenameAt(*undoDir_, temporary, name);
    if (s.ok()) s = platform_.SyncDirectory(*undoDir_);
    if (!s.ok()) (void)platform_.RemoveAt(*undoDir_, temporary);
    return s;
  }

  // A live host path below the live root, as a place.
  std::string LivePlace(const std::string& path) const {
    return path.substr(liveRoot_ == "/" ? 1 : liveRoot_.size() + 1);
  }

  // Names a directory just made in the undo tree's manifest, so that the
  // undo removes it again.
  void RecordMadeDirectory(Directory& made, const std::string& place,
                           const std::string& path) {
    report_->madeDirs.push_back(path);
    EntryInfo info;
    if (!platform_.StatDirectory(made, &info).ok()) return;  // then left by an undo
    undoText_ +=
        std::string(kMadeDirectoryKey) + " " + IdText(info.id) + " " + EscapeBytes(place) + "\n";
  }

  // The live directories that are missing (a node directory lost).
  Status MakeLiveDirectories() {
    const size_t before = undoText_.size();
    Status s = MakeMissingDirectories();
    if (undoText_.size() != before) {
      if (Status w = WriteUndoManifest(); s.ok()) s = w;
    }
    return s;
  }

  Status MakeMissingDirectories() {
    for (auto& d : dirs_) {
      if (d->live) continue;
      if (d->parent >= 0) {
        TreeDir& top = *dirs_[size_t(d->parent)];
        if (Status s = platform_.MakeDirectoryAt(*top.live, d->liveName, 0777); !s.ok()) {
          return s;
        }
        if (Status s = platform_.OpenDirectoryAt(*top.live, d->liveName, &d->live); !s.ok()) {
          return s;
        }
        RecordMadeDirectory(*d->live, LivePlace(d->livePath), d->livePath);
        continue;
      }
      std::unique_ptr<Directory> at;
      if (Status s = platform_.OpenDirectory(liveRoot_, &at); !s.ok()) return s;
      std::string path = liveRoot_;
      std::string place;
      for (const std::string& part : PlaceParts(d->place)) {
        path = JoinHostPath(path, part);
        place = place.empty() ? part : place + "/" + part;
        std::unique_ptr<Directory> next;
        Status s = platform_.OpenDirectoryAt(*at, part, &next);
        if (s.IsNotFound()) {
          if (Status m = platform_.MakeDirectoryAt(*at, part, 0777); !m.ok()) return m;
          s = platform_.OpenDirectoryAt(*at, part, &next);
          if (s.ok()) RecordMadeDirectory(*next, place, path);
        }
        if (!s.ok()) return s;
        at = std::move(next);
      }
      d->live = std::move(at);
    }
    return Status::Ok();
  }

  // Saves [0, length) of live into the undo tree as name of dir, with the
  // live file's time and permission bits (never a set-id or sticky bit).
  Status SaveToUndo(TreeDir& dir, const std::string& name, PlatformFile& live,
                    int64_t length, uint32_t mode, const std::string& livePath) {
    std::unique_ptr<PlatformFile> undo;
    if (Status s = platform_.CreateFileAt(*dir.undo, name, 0600, &undo); !s.ok()) return s;
    const std::string undoPath = JoinHostPath(JoinHostPath(report_->undoDir, dir.place), name);
    if (Status s = CopyBytes(live, *undo, length, livePath, undoPath); !s.ok()) return s;
    FileTime liveTime;
    if (live.GetModTime(&liveTime).ok()) (void)undo->SetModTime(liveTime);
    if (Status s = platform_.SetFileMode(*undo, mode & 0777); !s.ok()) return s;
    return platform_.SyncFile(*undo);
  }

  // Restores one file as the header describes.
  Status RestoreOne(RestoreFile& f, const Step& step) {
    TreeDir& d = *dirs_[size_t(step.dir)];
    std::unique_ptr<PlatformFile> source;
    EntryInfo sourceInfo;
    if (Status s = platform_.OpenFileAt(*d.backup, step.backupName, false, &source, &sourceInfo);
        !s.ok()) {
      return s;
    }
    int64_t length = 0;
    if (Status s = source->Size(&length); !s.ok()) return s;
    FileTime sourceTime;
    const bool haveTime = source->GetModTime(&sourceTime).ok();

    std::unique_ptr<PlatformFile> out;
    EntryInfo liveInfo;
    if (f.create) {
      if (Status s = platform_.CreateFileAt(*d.live, step.liveName, 0600, &out); !s.ok()) {
        return s;
      }
    } else if (Status s = platform_.OpenFileForUpdateAt(*d.live, step.liveName, &out, &liveInfo);
               !s.ok()) {
      return s;
    }
    LockGrants grants(out.get(), true);
    grants.SetRecordSize(FormatOfFile(f.livePath).recordSize);
    RangeHold hold;
    int64_t old = 0;
    if (Status s = HoldWholeFile(&grants, length, f.livePath, &hold, &old); !s.ok()) {
      if (f.create) (void)platform_.RemoveAt(*d.live, step.liveName);
      return s;
    }
    f.replaced = old;

    if (f.create) {
      // Never a set-id or sticky bit, whoever runs the restore.
      if (Status s = platform_.SetFileMode(*out, sourceInfo.mode & 0777); !s.ok()) {
        (void)platform_.RemoveAt(*d.live, step.liveName);
        return s;
      }
    } else if (Status s = SaveToUndo(d, step.backupName, *out, old, liveInfo.mode, f.livePath);
               !s.ok()) {
      // The old content first, flushed, before a byte of it is overwritten.
      return s;
    }

    Status wrote = CopyBytes(*source, *out, length, f.backupPath, f.livePath);
    if (wrote.ok()) wrote = out->Truncate(length);
    if (wrote.ok()) wrote = platform_.SyncFile(*out);
    if (!wrote.ok()) {
      std::string state;
      if (f.create) {
        const Status gone = platform_.RemoveAt(*d.live, step.liveName);
        state = gone.ok() ? "; the file it was making was removed"
                          : "; the file it was making is left partly written";
      } else {
        // The old content back while the file is still held, so no node
        // ever reads the half-written one.
        const std::string undoPath =
            JoinHostPath(JoinHostPath(report_->undoDir, d.place), step.backupName);
        std::unique_ptr<PlatformFile> saved;
        EntryInfo savedInfo;
        Status back = platform_.OpenFileAt(*d.undo, step.backupName, false, &saved, &savedInfo);
        if (back.ok()) back = CopyBytes(*saved, *out, old, undoPath, f.livePath);
        if (back.ok()) back = out->Truncate(old);
        if (back.ok()) back = platform_.SyncFile(*out);
        state = back.ok() ? "; its old content was put back"
                          : "; it is left partly written, its old content is in " + undoPath;
      }
      const std::string message = wrote.message() + state;
      return wrote.IsNoSpace() ? Status::NoSpace(message) : Status::IoError(message);
    }
    if (haveTime) (void)out->SetModTime(sourceTime);
    if (f.create) {
      // Named in the undo tree as it is now, still held, so that an undo
      // removes this file and no other.
      EntryInfo made;
      Status s = platform_.StatAt(*d.live, step.liveName, false, &made);
      if (s.ok()) {
        undoText_ += std::string(kMadeKey) + " " + MadeText(MadeOf(made)) + " " +
                     EscapeBytes(f.place) + "\n";
        s = WriteUndoManifest();
      }
      if (!s.ok()) {
        const Status gone = platform_.RemoveAt(*d.live, step.liveName);
        return Status::IoError(s.message() + (gone.ok() ? "; the file made was removed"
                                                        : "; the file made is left"));
      }
    }
    f.restored = true;
    return Status::Ok();
  }

  // Removes a file the restore being undone made, when it is still that
  // file, under an exclusive hold of the whole of it, after saving it into
  // this run's undo tree (which so puts it back when restored).
  Status RemoveOne(RestoreFile& f, const Step& step) {
    TreeDir& d = *dirs_[size_t(step.dir)];
    std::unique_ptr<PlatformFile> file;
    EntryInfo info;
    const Status open = platform_.OpenFileForUpdateAt(*d.live, step.liveName, &file, &info);
    if (open.IsNotFound()) {
      f.restored = true;  // gone meanwhile: as it was before the restore
      return Status::Ok();
    }
    if (open.IsInvalid()) {
      report_->leftInPlace.push_back(
          {f.livePath, "not the file the restore being undone made (" + open.message() + ")"});
      return Status::Ok();
    }
    if (!open.ok()) return open;
    if (!(MadeOf(info) == step.made)) {
      report_->leftInPlace.push_back({f.livePath, kChangedSince});
      return Status::Ok();
    }
    LockGrants grants(file.get(), true);
    grants.SetRecordSize(FormatOfFile(f.livePath).recordSize);
    RangeHold hold;
    int64_t length = 0;
    // Every byte it may ever have, so that no node is amid a transfer of a
    // record of it, not even one beyond its end, when it goes.
    if (Status s = HoldWholeFile(&grants, kAnyLength, f.livePath, &hold, &length); !s.ok()) {
      return s;
    }
    f.replaced = length;
    if (Status s = SaveToUndo(d, step.liveName, *file, length, info.mode, f.livePath); !s.ok()) {
      return s;
    }
    // Still the file opened, and unchanged: the name was not swapped meanwhile.
    EntryInfo now;
    if (!platform_.StatAt(*d.live, step.liveName, false, &now).ok() ||
        !(MadeOf(now) == step.made)) {
      report_->leftInPlace.push_back({f.livePath, kChangedSince});
      return Status::Ok();
    }
    if (Status s = platform_.RemoveAt(*d.live, step.liveName); !s.ok()) return s;
    (void)platform_.SyncDirectory(*d.live);
    f.restored = true;
    return Status::Ok();
  }

  // For an undo tree: the directories the restore being undone made, the
  // deepest first, each removed when it is still that directory and empty;
  // the others are left, with the reason.
  Status RemoveMadeDirectories() {
    std::vector<std::pair<std::string, FileId>> made = keys_.madeDirs;
    std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
      return std::count(a.first.begin(), a.first.end(), '/') >
             std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [place, id] : made) {
      std::vector<std::string> parts = PlaceParts(place);
      const std::string name = parts.back();
      parts.pop_back();
      const std::string path = JoinHostPath(liveRoot_, place);
      std::unique_ptr<Directory> parent;
      if (Status s = platform_.OpenDirectory(liveRoot_, &parent); !s.ok()) return s;
      bool reached = true;
      for (const std::string& part : parts) {
        std::unique_ptr<Directory> next;
        if (!platform_.OpenDirectoryAt(*parent, part, &next).ok()) {
          reached = false;
          break;
        }
        parent = std::move(next);
      }
      EntryInfo info;
      if (!reached || !platform_.StatAt(*parent, name, false, &info).ok()) continue;  // gone
      if (info.kind != EntryKind::kDirectory || !(info.id == id)) {
        report_->leftInPlace.push_back(
            {path, "not the directory the restore being undone made (replaced since)"});
        continue;
      }
      if (Status s = platform_.RemoveDirectoryAt(*parent, name); !s.ok()) {
        report_->leftInPlace.push_back(
            {path, "a directory the restore being undone made, not empty now"});
        continue;
      }
      (void)platform_.SyncDirectory(*parent);
      report_->removedDirs.push_back(path);
    }
    return Status::Ok();
  }

  // The check of what the nodes now see; the node directories the backup
  // names are checked too, found or not by the installation's search.
  Status CheckLive() {
    std::vector<std::string> nodes;
    for (const std::string& n : live_.nodeDirs) {
      std::unique_ptr<Directory> dir;
      // A node directory the undo removed is no node any more.
      if (report_->removedDirs.empty() || !platform_.OpenDirectory(n, &dir).IsNotFound()) {
        nodes.push_back(n);
      }
    }
    for (const auto& d : dirs_) {
      if (d->parent >= 0 || d->place == manifest_.systemPlace || !d->live) continue;
      EntryInfo info;
      if (platform_.StatDirectory(*d->live, &info).ok() && !HasId(topIds_, info.id)) {
        nodes.push_back(d->livePath);
      }
    }
    CheckOptions options;
    options.progress = options_.progress;
    report_->liveCheck = CheckInstallation(live_.systemDir, nodes, options);
    return Status::Ok();
  }

  Platform& platform_;
  std::string root_;  // BACKUP as given
  const Installation& live_;
  const RestoreOptions& options_;
  RestoreReport* report_;
  std::unique_ptr<Directory> rootDir_;
  std::string text_;
  BackupManifest manifest_;
  UndoKeys keys_;
  std::vector<std::string> systemParts_;
  std::vector<std::string> rootParts_;
  std::string liveRoot_;
  std::vector<FileId> topIds_;   // the system and node directories the installation names
  std::vector<FileId> liveIds_;  // every live directory restored into
  std::vector<std::unique_ptr<TreeDir>> dirs_;
  std::vector<Step> steps_;  // beside report_->files
  std::unique_ptr<Directory> undoDir_;
  std::string undoText_;
};

}  // namespace
}  // namespace restoring

int RestoreReport::Restored() const {
  return int(std::count_if(files.begin(), files.end(),
                           [](const RestoreFile& f) { return f.restored; }));
}

Status RestoreInstallation(const std::string& backupRoot, const Installation& live,
                           const RestoreOptions& options, RestoreReport* report) {
  *report = RestoreReport();
  if (backupRoot.empty()) return Status::Invalid("BACKUP is empty");
  if (ShareLoaded == 0) DetectShare();
  restoring::RestoreRun run(backupRoot, live, options, report);
  return run.Run();
}

}  // namespace kovra::tools
