#include "tools/backup.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "tools/backup_manifest.h"
#include "kovra/core/ascii.h"
#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "tools/formats.h"
#include "kovra/util/copy_file.h"

namespace kovra::tools {
namespace {

using Directory = Platform::Directory;
using EntryKind = Platform::EntryKind;

// Joins the components from index from on. With parts srv, bbs, node1 a from of 2 gives "node1"; a
// from of 3 leaves nothing, which is written "." because it is the common directory itself.
std::string PlaceOf(const std::vector<std::string>& parts, size_t from) {
  std::string place;
  for (size_t i = from; i < parts.size(); ++i)
    place += (place.empty() ? "" : "/") + parts[i];
  return place.empty() ? "." : place;
}

// The words are chosen to follow "not copied: " and "not copied: a link to " in the notes of
// CopyDirectory.
const char* KindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kRegular:
      return "a regular file";
    case EntryKind::kDirectory:
      return "a directory";
    case EntryKind::kLink:
      return "a link";
    case EntryKind::kFifo:
      return "a FIFO";
    case EntryKind::kSocket:
      return "a socket";
    case EntryKind::kCharDevice:
      return "a character device";
    case EntryKind::kBlockDevice:
      return "a block device";
    case EntryKind::kUnknown:
      break;
  }
  return "of a kind this system does not name";
}

// s told again with message, its kind kept.
Status Retold(const Status& s, std::string message) {
  switch (s.code()) {
    // An ok status has no failure to retell, so message is dropped.
    case StatusCode::kOk:
      return s;
    case StatusCode::kNotFound:
      return Status::NotFound(std::move(message));
    case StatusCode::kAmbiguous:
      return Status::Ambiguous(std::move(message));
    case StatusCode::kPermissionDenied:
      return Status::PermissionDenied(std::move(message));
    case StatusCode::kBusy:
      return Status::Busy(std::move(message));
    case StatusCode::kNoHandles:
      return Status::NoHandles(std::move(message));
    case StatusCode::kInvalid:
      return Status::Invalid(std::move(message));
    case StatusCode::kTooLong:
      return Status::TooLong(std::move(message));
    case StatusCode::kNoSpace:
      return Status::NoSpace(std::move(message));
    case StatusCode::kEndOfFile:
      return Status::EndOfFile(std::move(message));
    case StatusCode::kNoLocking:
      return Status::NoLocking(std::move(message));
    case StatusCode::kUnsupported:
      return Status::Unsupported(std::move(message));
    // Shares the return below the switch with any code not listed here: a code without its own
    // case comes out as an I/O error.
    case StatusCode::kIoError:
      break;
  }
  return Status::IoError(std::move(message));
}

// One directory of the installation and where it goes.
struct SourceDir {
  std::string path;  // host path
  // Held open from OpenSources on, so that the listing, the copying and the identity all concern
  // one directory even if its path is renamed meanwhile.
  std::unique_ptr<Directory> dir;
  // Taken before anything is copied. The id serves RefuseInside and PlaceOfDirectory, the mode and
  // time serve FinishDirectories.
  Platform::EntryInfo info;
  std::vector<std::string> parts;  // absolute, by the letters
  std::string place;               // below dest
  // Borrowed from dest_dir_ or places_, which outlive its use; not to be freed here.
  Directory* copy = nullptr;       // its place in dest, once made
};

class BackupRun {
 public:
  // dest is copied, but progress is kept by reference and report by pointer, so both must outlive
  // the run.
  BackupRun(const std::string& dest, const ProgressFunction& progress,
            BackupReport* report)
      : platform_(CurrentPlatform()), dest_(dest), progress_(progress), report_(report) {}

  Status Run(const Installation& installation) {
    if (Status s = OpenSources(installation); !s.ok()) return s;
    if (Status s = OpenDest(); !s.ok()) return s;
    Status s = Fill(installation);
    if (s.ok()) s = Finish();
    if (!s.ok()) RemovePartial();
    return s;
  }

 private:
  Status Fill(const Installation& installation) {
    for (SourceDir& source : sources_) {
      if (Status s = MakePlace(source.place, &source.copy); !s.ok()) return s;
    }
    for (SourceDir& source : sources_) {
      if (Status s = CopyDirectory(source); !s.ok()) return s;
    }
    // The copies are flushed all at once, before the manifest that makes
    // them a backup exists even under its temporary name: a copy cut short
    // anywhere before has no manifest, and after, every file it names is
    // on the disk.
    const uint64_t copied = platform_.MonotonicMilliseconds();
    if (Status s = platform_.SyncFileSystem(*dest_dir_); !s.ok()) return s;
    SettleListings(copied, largestDirectory_);
    if (Status s = CheckCopy(installation); !s.ok()) return s;
    if (Status s = WriteManifest(); !s.ok()) return s;
    return FinishDirectories();
  }

  // The tree, made under a temporary name, takes DEST's name once it is
  // whole and checked (over DEST itself when that is an empty directory).
  Status Finish() {
    if (Status s = platform_.RenameAt(*parent_, partName_, destName_); !s.ok()) {
      return Retold(s, dest_ + ": the finished copy cannot take this name: " + s.message());
    }
    renamed_ = true;
    return platform_.SyncDirectory(*parent_);
  }

  // A copy that was not finished is taken away again, so that nothing that
  // looks like a backup is left; whatever cannot be removed stays under the
  // temporary name, which says it is no backup.
  void RemovePartial() {
    if (!dest_dir_ || renamed_) return;
    for (auto it = places_.rbegin(); it != places_.rend(); ++it) RemoveFiles(*it->second);
    RemoveFiles(*dest_dir_);
    std::vector<std::string> byDepth;
    for (const auto& [place, dir] : places_) byDepth.push_back(place);
    std::sort(byDepth.begin(), byDepth.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& place : byDepth) {
      const size_t cut = place.rfind('/');
      Directory* parent = cut == std::string::npos ? dest_dir_.get()
                                                   : places_.at(place.substr(0, cut)).get();
      places_.at(place).reset();
      (void)platform_.RemoveDirectoryAt(*parent, place.substr(cut + 1));
    }
    places_.clear();
    dest_dir_.reset();
    (void)platform_.RemoveDirectoryAt(*parent_, partName_);
  }

  void RemoveFiles(Directory& dir) {
    std::vector<Platform::DirEntry> entries;
    if (!platform_.ListDirectory(dir, &entries).ok()) return;
    for (const Platform::DirEntry& e : entries) {
      Platform::EntryInfo info;
      if (platform_.StatAt(dir, e.name, false, &info).ok() &&
          info.kind != EntryKind::kDirectory) {
        (void)platform_.RemoveAt(dir, e.name);
      }
    }
  }

  Status OpenSources(const Installation& installation) {
    std::string cwd;
    std::vector<FileId> tops;
    for (const std::string& top : installation.nodeDirs) {
      FileId id;
      if (platform_.Identify(top, &id).ok()) tops.push_back(id);
    }
    if (FileId id; platform_.Identify(installation.systemDir, &id).ok()) tops.push_back(id);
    for (const InstallationDir& d : InstallationDirs(installation)) {
      SourceDir source;
      source.path = d.path;
      if (Status s = platform_.OpenDirectory(d.path, &source.dir); !s.ok()) {
        // An MWORK or NWORK that is a link which the link rule does not let
        // this process follow: its files are not copied, and said so.
        FileId id;
        const bool top = platform_.Identify(d.path, &id).ok() &&
                         std::find(tops.begin(), tops.end(), id) != tops.end();
        if (s.IsPermissionDenied() && !top) {
          Note(d.path, "not copied: " + StatusReason(s));
          continue;
        }
        return s;
      }
      if (Status s = platform_.StatDirectory(*source.dir, &source.info); !s.ok())
        return s;
      if (d.path.empty() || d.path[0] != '/') {
        if (cwd.empty()) {
          if (Status s = platform_.WorkingDirectory(&cwd); !s.ok()) return s;
        }
      }
      source.parts = AbsolutePathParts(d.path, cwd);
      sources_.push_back(std::move(source));
    }
    if (sources_.empty()) {
      return Status::NotFound(installation.systemDir +
                              ": no directory of the installation");
    }
    // Each directory keeps its place below the nearest one that holds them all.
    common_ = sources_.front().parts;
    for (const SourceDir& source : sources_) {
      size_t shared = 0;
      while (shared < common_.size() && shared < source.parts.size() &&
             common_[shared] == source.parts[shared]) {
        ++shared;
      }
      common_.resize(shared);
    }
    for (SourceDir& source : sources_)
      source.place = PlaceOf(source.parts, common_.size());
    return Status::Ok();
  }

  // Refuses a directory that is, or lies below, one of the installation's,
  // climbing from it by ".." to the root and comparing identities.
  Status RefuseInside(Directory& start) {
    // Owns the directory looked at once the climb has left start, which stays the caller's.
    std::unique_ptr<Directory> held;
    Directory* at = &start;
    // The bound ends the climb even if the root is not recognised; running out of it refuses the
    // destination.
    for (int depth = 0; depth < 4096; ++depth) {
      Platform::EntryInfo info;
      if (Status s = platform_.StatDirectory(*at, &info); !s.ok()) return s;
      // Runs before the first step up, so start itself is compared too, not just the directories
      // above it.
      for (const SourceDir& source : sources_) {
        if (info.id == source.info.id) {
          return Status::Invalid(dest_ + ": lies inside the installation (" +
                                 source.path + ")");
        }
      }
      std::unique_ptr<Directory> up;
      if (Status s = platform_.OpenDirectoryAt(*at, "..", &up); !s.ok()) {
        // Without permission to climb the question stays open, and an open question counts as a
        // refusal. The message says so, since "permission denied" alone would not tell what was
        // being attempted.
        if (!s.IsPermissionDenied()) return s;
        return Status::PermissionDenied(dest_ +
                                        ": cannot tell whether it lies inside the "
                                        "installation: " +
                                        s.message());
      }
      Platform::EntryInfo above;
      if (Status s = platform_.StatDirectory(*up, &above); !s.ok()) return s;
      // The parent of the root is the root itself, so equal identities mean that there is nothing
      // further up to compare.
      if (above.id == info.id) return Status::Ok();  // the root
      // Closes the directory just left. This has to wait until up has been opened through it, and
      // at must be set anew because it pointed to that directory.
      held = std::move(up);
      at = held.get();
    }
    return Status::Invalid(dest_ + ": lies too deep to be judged");
  }

  // DEST is judged as it is, never through a link, and refused where another
  // user could reach into the copy: a directory that is a link, or that
  // someone other than root and the user running the backup owns or may
  // write. The copy is then made beside it under a temporary name.
  Status OpenDest() {
    std::string trimmed = dest_;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t cut = trimmed.rfind('/');
    const std::string parentPath = cut == std::string::npos ? "."
                                   : cut == 0               ? "/"
                                                            : trimmed.substr(0, cut);
    destName_ = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    if (destName_.empty() || destName_ == "." || destName_ == "..") {
      return Status::NotFound(dest_ + ": cannot be made; name the directory to make");
    }
    if (Status p = platform_.OpenDirectory(parentPath, &parent_); !p.ok()) {
      return Status::NotFound(dest_ + ": cannot be made: " + p.message());
    }
    if (Status inside = RefuseInside(*parent_); !inside.ok()) return inside;
    Platform::EntryInfo info;
    const Status there = platform_.StatAt(*parent_, destName_, false, &info);
    if (there.ok()) {
      if (info.kind == EntryKind::kLink) {
        return Status::Invalid(dest_ + ": a link; a backup goes into a directory itself");
      }
      if (info.kind != EntryKind::kDirectory) return Status::Invalid(dest_ + ": not a directory");
      const uint32_t me = platform_.RunningUser();
      if ((info.owner != 0 && info.owner != me) || (info.mode & 0022) != 0) {
        return Status::PermissionDenied(
            dest_ + ": a directory that user " + std::to_string(info.owner) +
            " owns with mode " + ModeText(info.mode) +
            ", so another user could reach into the copy; give a directory of your own "
            "that only you may write");
      }
      std::unique_ptr<Directory> existing;
      if (Status s = platform_.OpenDirectoryAt(*parent_, destName_, &existing); !s.ok()) {
        return s;
      }
      if (Status inside = RefuseInside(*existing); !inside.ok()) return inside;
      std::vector<Platform::DirEntry> entries;
      if (Status list = platform_.ListDirectory(*existing, &entries); !list.ok()) return list;
      if (!entries.empty()) {
        return Status::Invalid(dest_ +
                               ": not empty; a backup goes into a new or empty directory");
      }
    } else if (!there.IsNotFound()) {
      return there;
    }
    for (int n = 1;; ++n) {
      partName_ = "." + destName_ + ".partial-" + std::to_string(n);
      const Status m = platform_.MakeDirectoryAt(*parent_, partName_, 0700);
      if (m.ok()) break;
      if (m.IsNoSpace()) return m;
      if (n == 100 || !platform_.StatAt(*parent_, partName_, false, &info).ok()) {
        return Status::IoError(dest_ + ": cannot be made: " + m.message());
      }
    }
    return platform_.OpenDirectoryAt(*parent_, partName_, &dest_dir_);
  }

  static std::string ModeText(uint32_t mode) {
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) text += char('0' + ((mode >> shift) & 7));
    return text;
  }

  // The directory at place below dest, made readable by its owner only
  // (its final mode comes once it is filled).
  Status MakePlace(const std::string& place, Directory** out) {
    // dest itself is already open and is not entered in places_.
    if (place == ".") {
      *out = dest_dir_.get();
      return Status::Ok();
    }
    Directory* at = dest_dir_.get();
    std::string sofar;
    size_t start = 0;
    // Makes or reuses one directory for each component. For "a/b" sofar is "a" and then "a/b";
    // start then stands at 4, past the size of 3, and the loop ends.
    while (start <= place.size()) {
      const size_t end = std::min(place.find('/', start), place.size());
      const std::string part = place.substr(start, end - start);
      start = end + 1;
      sofar = sofar.empty() ? part : sofar + "/" + part;
      // Sources with a common upper directory meet here: "a/x" and "a/y" make "a" once, and the
      // second finds it open.
      auto found = places_.find(sofar);
      if (found == places_.end()) {
        if (Status s = platform_.MakeDirectoryAt(*at, part, 0700); !s.ok()) return s;
        std::unique_ptr<Directory> made;
        if (Status s = platform_.OpenDirectoryAt(*at, part, &made); !s.ok()) return s;
        found = places_.emplace(sofar, std::move(made)).first;
      }
      at = found->second.get();
    }
    *out = at;
    return Status::Ok();
  }

  void Note(const std::string& path, const std::string& what) {
    const std::string note = path + ": " + what;
    if (std::find(report_->notes.begin(), report_->notes.end(), note) == report_->notes.end()) {
      report_->notes.push_back(note);
    }
  }

  Status CopyDirectory(SourceDir& source) {
    std::vector<Platform::DirEntry> entries;
    if (Status s = platform_.ListDirectory(*source.dir, &entries); !s.ok()) return s;
    largestDirectory_ = std::max(largestDirectory_, entries.size());
    std::sort(entries.begin(), entries.end(),
              [](const Platform::DirEntry& a, const Platform::DirEntry& b) {
                return a.name < b.name;
              });
    // The path rule matches a name ignoring the case of ASCII letters and
    // refuses one that matches several entries.
    std::map<std::string, std::vector<std::string>> byFolded;
    for (const Platform::DirEntry& e : entries) {
      std::string folded = e.name;
      for (char& c : folded) c = AsciiUpper(c);
      byFolded[folded].push_back(e.name);
    }
    for (const Platform::DirEntry& entry : entries) {
      const std::string shown = JoinHostPath(source.path, entry.name);
      EntryKind kind = entry.kind;
      Platform::EntryInfo info;
      if (kind == EntryKind::kUnknown) {
        const Status s = platform_.StatAt(*source.dir, entry.name, false, &info);
        if (s.IsNotFound()) continue;  // gone since the listing
        if (!s.ok()) return s;
        kind = info.kind;
      }
      bool followLink = false;
      if (kind == EntryKind::kLink) {
        const Status s = platform_.StatAt(*source.dir, entry.name, true, &info);
        if (!s.ok()) {
          Note(shown, s.IsNotFound() ? "not copied: a link that leads nowhere"
                                     : "not copied: " + StatusReason(s));
          continue;
        }
        if (info.kind == EntryKind::kDirectory) continue;
        if (info.kind != EntryKind::kRegular) {
          Note(shown, std::string("not copied: a link to ") + KindName(info.kind));
          continue;
        }
        followLink = true;
      } else if (kind == EntryKind::kDirectory) {
        continue;  // not the installation's data, unless one of its own
      } else if (kind != EntryKind::kRegular) {
        Note(shown, std::string("not copied: ") + KindName(kind));
        continue;
      }

      CopyOptions options;
      options.flush = false;  // the whole copy is flushed once, in Fill
      options.followLink = followLink;
      options.sparse = true;
      options.recordSize = FormatOfFile(shown).recordSize;
      if (progress_) {
        const std::string what =
            source.place == "." ? entry.name : source.place + "/" + entry.name;
        options.progress = [this, what](int64_t done, int64_t total) {
          progress_(what, done, total);
        };
      }
      CopyReport copied;
      const Status s =
          CopyFileAt(*source.dir, entry.name, *source.copy, entry.name, options, &copied);
      if (!s.ok()) {
        // Changed into something else since it was looked at.
        if (s.IsInvalid() && copied.source.kind != EntryKind::kRegular) {
          Note(shown, std::string("not copied: ") + KindName(copied.source.kind));
          continue;
        }
        // A link swapped for one the link rule refuses since it was looked at.
        if (s.IsPermissionDenied() && followLink) {
          Note(shown, "not copied: " + StatusReason(s));
          continue;
        }
        // Named where it would have been: the temporary name is no one's concern.
        const std::string to = JoinHostPath(
            source.place == "." ? dest_ : JoinHostPath(dest_, source.place), entry.name);
        return Retold(s, "copying " + shown + " to " + to + ": " + s.message());
      }
      ++report_->files;
      report_->bytes += copied.bytes;
      entries_.push_back({source.place == "." ? entry.name : source.place + "/" + entry.name,
                          false, copied.source.mode, copied.source.owner,
                          copied.source.group});
      const char* unreachable =
          "copied, but the installation's software cannot reach it: ";
      if (entry.name.find('\\') != std::string::npos) {
        Note(shown, std::string(unreachable) +
                        "its name holds a backslash, which that software reads as a "
                        "separator");
      }
      std::string folded = entry.name;
      for (char& c : folded) c = AsciiUpper(c);
      for (const std::string& twin : byFolded[folded]) {
        if (twin == entry.name) continue;
        Note(shown, std::string(unreachable) + "its name differs from " + twin +
                        " only in case");
        break;
      }
    }
    return Status::Ok();
  }

  // The place of the source directory at host path, found by identity.
  Status PlaceOfDirectory(const std::string& path, std::string* place) {
    // The path is opened afresh and compared by id, so a different spelling or a link to the same
    // directory still finds its place.
    std::unique_ptr<Directory> dir;
    Platform::EntryInfo info;
    if (Status s = platform_.OpenDirectory(path, &dir); !s.ok()) return s;
    if (Status s = platform_.StatDirectory(*dir, &info); !s.ok()) return s;
    for (const SourceDir& source : sources_) {
      if (source.info.id == info.id) {
        *place = source.place;
        return Status::Ok();
      }
    }
    return Status::NotFound(path + ": not among the directories copied");
  }

  // The copy checked against its own system directory, reached through the
  // descriptor of dest (so whatever dest's spelling, and whatever happens to
  // that path meanwhile); its findings then name files under dest as given.
  Status CheckCopy(const Installation& installation) {
    if (Status s = PlaceOfDirectory(installation.systemDir, &report_->systemPlace);
        !s.ok())
      return s;
    for (const SourceDir& source : sources_) {
      if (source.place == report_->systemPlace) {
        systemId_ = std::to_string(source.info.id.device) + ":" +
                    std::to_string(source.info.id.inode);
      }
    }
    for (const std::string& node : installation.nodeDirs) {
      std::string place;
      if (Status s = PlaceOfDirectory(node, &place); !s.ok()) return s;
      report_->nodePlaces.push_back(place);
    }
    std::string reach;
    if (Status s = platform_.ReachPath(*dest_dir_, &reach); !s.ok()) return s;
    std::string shownDest = dest_;
    while (shownDest.size() > 1 && shownDest.back() == '/') shownDest.pop_back();
    report_->check = CheckCopiedTree(reach, shownDest, report_->systemPlace,
                                     report_->nodePlaces, progress_);
    return Status::Ok();
  }

  // Written whole under a temporary name, flushed and renamed into place,
  // so that a manifest is there only for a backup that was finished.
  Status WriteManifest() {
    BackupManifest manifest;
    manifest.source = "/";
    for (size_t i = 0; i < common_.size(); ++i) {
      manifest.source += (i ? "/" : "") + common_[i];
    }
    manifest.systemPlace = report_->systemPlace;
    manifest.nodePlaces = report_->nodePlaces;
    manifest.systemId = systemId_;
    for (const SourceDir& source : sources_) {
      manifest.entries.push_back({source.place, true, source.info.mode, source.info.owner,
                                  source.info.group});
    }
    manifest.entries.insert(manifest.entries.end(), entries_.begin(), entries_.end());
    const std::string text = FormatBackupManifest(manifest);
    const std::string name = kBackupManifestName;
    const std::string temporary = name + ".new";
    Platform::EntryInfo info;
    if (platform_.StatAt(*dest_dir_, name, false, &info).ok() ||
        platform_.StatAt(*dest_dir_, temporary, false, &info).ok()) {
      return Status::Invalid(JoinHostPath(dest_, name) +
                             ": the installation has a file of the manifest's name, "
                             "which the backup will not replace");
    }
    std::unique_ptr<PlatformFile> file;
    if (Status s = platform_.CreateFileAt(*dest_dir_, temporary, 0644, &file); !s.ok())
      return s;
    size_t done = 0;
    Status s = file->WriteAt(0, text.data(), text.size(), &done);
    if (s.ok()) s = platform_.SyncFile(*file);
    file.reset();
    if (s.ok()) s = platform_.RenameAt(*dest_dir_, temporary, name);
    if (!s.ok()) {
      (void)platform_.RemoveAt(*dest_dir_, temporary);
      return s;
    }
    report_->manifestWritten = true;
    return Status::Ok();
  }

  // Each copied directory gets its source's permission bits with its sticky
  // bit (no set-id bit) and time once nothing more is written into it, the
  // deepest first; every directory made is flushed.
  Status FinishDirectories() {
    std::vector<SourceDir*> byDepth;
    for (SourceDir& source : sources_) byDepth.push_back(&source);
    std::stable_sort(
        byDepth.begin(), byDepth.end(), [](const SourceDir* a, const SourceDir* b) {
          return std::count(a->place.begin(), a->place.end(), '/') + (a->place != ".") >
                 std::count(b->place.begin(), b->place.end(), '/') + (b->place != ".");
        });
    for (SourceDir* source : byDepth) {
      // The sticky bit kept: without it, anyone who may write a copied
      // NWORK could rename the files in it.
      if (Status s = platform_.SetDirectoryMode(*source->copy, source->info.mode & 01777);
          !s.ok()) {
        return s;
      }
      if (Status s = platform_.SetDirectoryTime(*source->copy, source->info.modTime);
          !s.ok()) {
        return s;
      }
    }
    // One flush for every directory's mode, time and entries, the
    // manifest's name among them.
    return platform_.SyncFileSystem(*dest_dir_);
  }

  Platform& platform_;
  const std::string dest_;
  const ProgressFunction& progress_;
  BackupReport* report_;
  std::vector<SourceDir> sources_;
  std::vector<std::string> common_;
  std::unique_ptr<Directory> parent_;  // the directory DEST is made in
  std::string destName_;
  std::string partName_;  // the copy's name there until it is finished
  bool renamed_ = false;
  std::unique_ptr<Directory> dest_dir_;
  std::map<std::string, std::unique_ptr<Directory>> places_;
  std::vector<ManifestEntry> entries_;  // the files copied
  std::string systemId_;
  size_t largestDirectory_ = 0;  // the most entries listed in one source directory
};

}  // namespace

Status BackupInstallation(const Installation& installation, const std::string& dest,
                          const ProgressFunction& progress, BackupReport* report) {
  *report = BackupReport();
  if (dest.empty()) return Status::Invalid("DEST is empty");
  // Done before the first file is copied, as Checker::Run does before its first file; a value
  // other than 0 is left as it is.
  if (ShareLoaded == 0) DetectShare();
  BackupRun backup(dest, progress, report);
  return backup.Run(installation);
}

}  // namespace kovra::tools
