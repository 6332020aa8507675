// The restore's third room: the plan carried out with the undo tree and the
// journal, all or nothing (restore.h).
#include "tools/restore.h"

#include <algorithm>
#include <utility>

#include "kovra/core/locks.h"
#include "kovra/core/share.h"
#include "tools/formats.h"
#include "kovra/formats/sysdat2.h"
#include "tools/restore_backup.h"
#include "tools/restore_plan.h"
#include "tools/restore_undo.h"
#include "tools/text.h"
#include "kovra/util/copy_file.h"

namespace kovra::tools {
namespace restoring {
namespace carrying {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

class Restorer {
 public:
  Restorer(const std::string& backupRoot, const Installation& live,
           const RestoreOptions& options, RestoreReport* report)
      : platform_(CurrentPlatform()), live_(live), options_(options), report_(report) {
    tree_.root = backupRoot;
  }

  Status Run() {
    if (Status s = FindLiveRoot(live_, &plan_); !s.ok()) return s;
    if (Status s = FinishInterrupted(); !s.ok() || !report_->interrupted.empty()) return s;
    if (Status s = ReadBackupTree(tree_.root, &tree_); !s.ok()) return s;
    report_->undoOfRestore = tree_.keys.undo;
    if (Status s = CheckBackupTree(tree_, options_.progress, &report_->backupCheck); !s.ok()) {
      return s;
    }
    if (!report_->backupCheck.Clean() && !tree_.keys.undo) {
      return Status::Invalid(Shown(tree_.root) +
                             ": the backup does not check clean (see the findings); "
                             "nothing was restored");
    }
    if (Status s = CheckSameInstallation(tree_, plan_, options_.otherInstallation); !s.ok()) {
      return s;
    }
    if (Status s = MakePlan(tree_, live_, &plan_, report_); !s.ok()) return s;
    if (options_.dryRun) return CompareFiles(plan_, report_);
    if (Status s = undo_.Make(options_.undoDir, tree_.root, &plan_, &report_->undoDir); !s.ok()) {
      return s;
    }
    if (Status s = WriteJournal(*plan_.systemDir, report_->undoDir); !s.ok()) return s;
    Status s = MakeLiveDirectories();
    for (size_t i = 0; s.ok() && i < plan_.steps.size(); ++i) {
      RestoreFile& f = report_->files[i];
      s = f.remove ? RemoveOne(f, plan_.steps[i]) : RestoreOne(f, plan_.steps[i]);
      if (s.ok() && options_.progress) {
        options_.progress(f.place, int64_t(i + 1), int64_t(report_->files.size()));
      }
    }
    if (s.ok() && tree_.keys.undo) RemoveMadeDirectories(plan_.liveRoot, tree_.keys, report_);
    if (s.ok()) s = FlushLive();
    if (!s.ok()) return PutEverythingBack(s);
    const uint64_t changed = platform_.MonotonicMilliseconds();
    if (Status r = RemoveJournal(*plan_.systemDir); !r.ok()) return r;
    // The journal has just left the system directory, which the check reads.
    SettleListings(changed, plan_.steps.size());
    CheckLive();
    return Status::Ok();
  }

 private:
  // A journal left by a restore cut short: that restore rolled back from
  // its undo tree, and nothing else done in this run.
  Status FinishInterrupted() {
    const std::string journal = JoinHostPath(live_.systemDir, kRestoreJournalName);
    std::string undoPath;
    const Status read = ReadJournal(*plan_.systemDir, journal, &undoPath);
    if (read.IsNotFound()) return Status::Ok();
    if (Status s = read; !s.ok()) {
      return Status::Invalid(Shown(journal) + ": a restore was cut short, and its journal "
                             "cannot be read (" + s.message() + "); nothing was restored");
    }
    report_->interrupted = undoPath;
    if (options_.dryRun) return Status::Ok();
    BackupTree undo;
    Status s = ReadBackupTree(undoPath, &undo);
    // Its places lie below the live root it was made for, which must be this one.
    if (s.ok() && undo.manifest.source != plan_.liveRoot) {
      s = Status::Invalid(Shown(undoPath) + " was made for the installation at " +
                          Shown(undo.manifest.source) + ", not this one at " +
                          Shown(plan_.liveRoot));
    }
    if (s.ok()) s = RollBack(*undo.dir, undo.manifest, undo.keys, plan_.liveRoot);
    if (s.ok()) s = RemoveJournal(*plan_.systemDir);
    if (!s.ok()) {
      return Status::IoError(Shown(journal) + ": a restore was cut short here, and putting "
                             "back what it had changed from its undo tree " + Shown(undoPath) +
                             " failed: " + s.message() + "; nothing was restored");
    }
    report_->rolledBack = true;
    return Status::Invalid("a restore cut short (its undo tree " + Shown(undoPath) +
                           ") was rolled back: every file it had changed is as it was "
                           "before it; nothing else was done (run the restore again)");
  }

  // After a failure part way: every change put back from the undo tree.
  Status PutEverythingBack(const Status& failure) {
    Status s = undo_.PutBack(plan_.liveRoot);
    if (s.ok()) s = RemoveJournal(*plan_.systemDir);
    std::string message = failure.message();
    if (s.ok()) {
      report_->rolledBack = true;
      for (RestoreFile& f : report_->files) f.restored = false;
      message += "; every file it had changed was put back: the installation is as it was "
                 "(nothing was restored)";
    } else {
      message += "; putting back what it had changed failed too (" + s.message() +
                 "): the next kovra-restore finishes putting it back from " +
                 Shown(report_->undoDir);
    }
    return failure.IsNoSpace() ? Status::NoSpace(message)
           : failure.IsBusy()  ? Status::Busy(message)
                               : Status::IoError(message);
  }

  // Names a directory just made in the undo tree's manifest, so that an undo
  // or a rollback removes it again.
  Status MadeDirectory(Directory& made, const std::string& place, const std::string& path,
                       const Attributes& a) {
    report_->madeDirs.push_back(path);
    EntryInfo info;
    if (Status s = platform_.StatDirectory(made, &info); !s.ok()) return s;
    undo_.AddKey(kMadeDirectoryKey, IdText(info.id) + " " + place);
    if (Status s = undo_.Write(); !s.ok()) return s;
    // Made readable by its owner only; then given away, then its mode.
    const Status owner = platform_.SetDirectoryOwner(made, a.owner, a.group);
    if (!owner.ok() && !(owner.IsPermissionDenied() && platform_.RunningUser() != 0)) {
      return owner;
    }
    return platform_.SetDirectoryMode(made, a.mode & 01777);
  }

  // The live directories that are missing (a node directory lost), made
  // with the backup's owner and mode.
  Status MakeLiveDirectories() {
    for (auto& d : plan_.dirs) {
      if (d->live) continue;
      if (d->parent >= 0) {
        PlanDir& top = plan_.Dir(d->parent);
        if (Status s = platform_.MakeDirectoryAt(*top.live, d->liveName, 0700); !s.ok()) {
          return s;
        }
        if (Status s = platform_.OpenDirectoryAt(*top.live, d->liveName, &d->live); !s.ok()) {
          return s;
        }
        if (Status s = MadeDirectory(*d->live, d->livePlace, d->livePath, d->made); !s.ok()) {
          return s;
        }
        continue;
      }
      std::unique_ptr<Directory> at;
      if (Status s = platform_.OpenDirectory(plan_.liveRoot, &at); !s.ok()) return s;
      std::string path = plan_.liveRoot, place;
      for (const std::string& part : PlaceParts(d->livePlace)) {
        path = JoinHostPath(path, part);
        place = PlaceJoin(place, part);
        std::unique_ptr<Directory> next;
        Status s = platform_.OpenDirectoryAt(*at, part, &next);
        if (s.IsNotFound()) {
          if (Status m = platform_.MakeDirectoryAt(*at, part, 0700); !m.ok()) return m;
          s = platform_.OpenDirectoryAt(*at, part, &next);
          if (s.ok()) s = MadeDirectory(*next, place, path, d->made);
        }
        if (!s.ok()) return s;
        at = std::move(next);
      }
      d->live = std::move(at);
    }
    return Status::Ok();
  }

  // Copies [0, length) of live into the undo tree as name of dir, with the
  // live file's time, flushed, and then records it whole in the undo tree's
  // manifest with the live file's owner, group and mode: only then may the
  // live file be touched.
  Status SaveToUndo(PlanDir& dir, const std::string& name, PlatformFile& live,
                    int64_t length, const EntryInfo& liveInfo, const std::string& place) {
    std::unique_ptr<PlatformFile> undo;
    (void)platform_.RemoveAt(*dir.undo, name);  // a copy never recorded whole
    if (Status s = platform_.CreateFileAt(*dir.undo, name, 0600, &undo); !s.ok()) return s;
    if (Status s = CopyOpenFile(live, *undo, length, true); !s.ok()) return s;
    FileTime liveTime;
    if (live.GetModTime(&liveTime).ok()) (void)undo->SetModTime(liveTime);
    if (Status s = platform_.SyncFile(*undo); !s.ok()) return s;
    if (Status s = platform_.SyncDirectory(*dir.undo); !s.ok()) return s;
    undo_.AddEntry(
        {place, false, liveInfo.mode & 07777, liveInfo.owner, liveInfo.group});
    undo_.AddKey(kSavedKey, place);
    return undo_.Write();
  }

  // Restores one file as restore.h describes.
  Status RestoreOne(RestoreFile& f, const Step& step) {
    PlanDir& d = plan_.Dir(step.dir);
    bool toLink = false;  // named once held, so no node finds it unheld
    std::unique_ptr<PlatformFile> source, out;
    EntryInfo sourceInfo, liveInfo;
    if (Status s = platform_.OpenFileAt(*d.backup, step.backupName, false, &source, &sourceInfo);
        !s.ok()) {
      return s;
    }
    int64_t length = 0;
    if (Status s = source->Size(&length); !s.ok()) return s;
    FileTime sourceTime;
    const bool haveTime = source->GetModTime(&sourceTime).ok();
    if (f.create) {
      undo_.AddKey(kCreatedKey, f.place);
      if (Status s = undo_.Write(); !s.ok()) return s;
      // Recorded before it has a name, so that a rollback removes this file
      // and no other, and a restore killed before leaves none.
      const Status unnamed = platform_.CreateUnnamedFileAt(*d.live, 0600, &out);
      if (unnamed.ok()) {
        if (Status s = RecordMade(*out, f.place); !s.ok()) return s;
        toLink = true;
      } else if (!unnamed.IsUnsupported()) {
        return unnamed;
      } else {
        if (Status s = platform_.CreateFileAt(*d.live, step.liveName, 0600, &out); !s.ok()) {
          return s;
        }
        if (Status s = RecordMade(*out, f.place); !s.ok()) return s;
      }
    } else {
      if (Status s = platform_.OpenFileForUpdateAt(*d.live, step.liveName, &out, &liveInfo);
          !s.ok()) {
        return s;
      }
      if (const std::string why = Exposure(liveInfo, step.recorded); !why.empty()) {
        return Status::PermissionDenied(Shown(f.livePath) + ": " + why);
      }
    }
    LockGrants grants(out.get(), true);
    grants.SetRecordSize(FormatOfFile(f.livePath).recordSize);
    RangeHold hold;
    int64_t old = 0;
    if (Status s = HoldWholeFile(&grants, length, f.livePath, &hold, &old); !s.ok()) return s;
    if (toLink) {
      if (Status s = platform_.LinkFileAt(*out, *d.live, step.liveName); !s.ok()) return s;
    }
    f.replaced = old;
    if (!f.create) {
      if (Status s = SaveToUndo(d, step.liveName, *out, old, liveInfo, f.place); !s.ok()) {
        return s;
      }
    }
    // A node's SYSDAT2.DAT keeps naming the live system directory: the one
    // the file names now, or for a node made, the one the installation has.
    std::string keep;
    if (step.keepSystemDir) {
      uint8_t kept[Sysdat2Record::systemDirectory.width] = {};
      size_t got = 0;
      if (f.create || !out->ReadAt(0, kept, sizeof kept, &got).ok() || got < sizeof kept) {
        std::fill(std::begin(kept), std::end(kept), uint8_t(0));
        PutText(kept, {0, sizeof kept}, plan_.storedSystemDir);
      }
      keep.assign(reinterpret_cast<const char*>(kept), sizeof kept);
    }
    Status wrote = PutContent(*source, *out, length, step.keepSystemDir ? &keep : nullptr);
    if (wrote.ok()) wrote = ApplyAttributes(*out, step.recorded);
    if (wrote.ok() && haveTime) (void)out->SetModTime(sourceTime);
    // Not flushed here: FlushLive flushes every live file at once before the
    // journal goes, and until then a restore cut short is rolled back.
    if (!wrote.ok()) return PutBackOne(f, step, *out, old, liveInfo, wrote);
    if (f.create) {
      if (Status s = RecordMade(*out, f.place); !s.ok()) return s;
    }
    f.restored = true;
    return Status::Ok();
  }

  // Every file written, made or removed flushed to the disk, one flush for
  // each file system the live directories lie on, before the journal is
  // removed: until then the journal and the undo copies (each flushed before
  // its live file was touched) put back whatever a crash leaves half done.
  Status FlushLive() {
    std::vector<uint64_t> devices;
    for (auto& d : plan_.dirs) {
      if (!d->live) continue;
      EntryInfo info;
      if (Status s = platform_.StatDirectory(*d->live, &info); !s.ok()) return s;
      if (std::find(devices.begin(), devices.end(), info.id.device) != devices.end()) continue;
      devices.push_back(info.id.device);
      if (Status s = platform_.SyncFileSystem(*d->live); !s.ok()) return s;
    }
    return Status::Ok();
  }

  // A write that failed part way: the old content back while the file is
  // still held, so that no node ever reads the half-written one.
  Status PutBackOne(RestoreFile& f, const Step& step, PlatformFile& out, int64_t old,
                    const EntryInfo& liveInfo, const Status& wrote) {
    PlanDir& d = plan_.Dir(step.dir);
    Status back;
    if (f.create) {
      back = platform_.RemoveAt(*d.live, step.liveName);
    } else {
      std::unique_ptr<PlatformFile> saved;
      EntryInfo savedInfo;
      back = platform_.OpenFileAt(*d.undo, step.liveName, false, &saved, &savedInfo);
      if (back.ok()) back = PutContent(*saved, out, old);
      if (back.ok()) {
        back = ApplyAttributes(out, {liveInfo.mode, liveInfo.owner, liveInfo.group});
      }
      if (back.ok()) (void)out.SetModTime(savedInfo.modTime);
      if (back.ok()) back = platform_.SyncFile(out);
    }
    const std::string message =
        Shown(f.livePath) + ": " + wrote.message() +
        (back.ok() ? (f.create ? "; the file it was making was removed"
                               : "; its old content was put back")
                   : "; it is left partly written");
    return wrote.IsNoSpace() ? Status::NoSpace(message) : Status::IoError(message);
  }

  Status RecordMade(PlatformFile& file, const std::string& place) {
    MadeFile made;
    if (Status s = file.Identify(&made.id); !s.ok()) return s;
    if (Status s = file.Size(&made.size); !s.ok()) return s;
    if (Status s = file.GetModTime(&made.modTime); !s.ok()) return s;
    undo_.AddKey(kMadeKey, MadeText(made) + " " + place);
    return undo_.Write();
  }

  // Removes a file the restore being undone made, when it is still that
  // file, under an exclusive hold of the whole of it, after saving it into
  // this run's undo tree (which so puts it back when restored).
  Status RemoveOne(RestoreFile& f, const Step& step) {
    PlanDir& d = plan_.Dir(step.dir);
    std::unique_ptr<PlatformFile> file;
    EntryInfo info;
    const Status open = platform_.OpenFileForUpdateAt(*d.live, step.liveName, &file, &info);
    if (open.IsNotFound()) {
      f.restored = true;  // gone meanwhile: as it was before the restore
      return Status::Ok();
    }
    if (open.IsInvalid() || (open.ok() && !(MadeFile{info.id, info.size, info.modTime} ==
                                            step.made))) {
      report_->leftInPlace.push_back({f.livePath, "not the file the restore being undone made, "
                                                  "or changed since"});
      return Status::Ok();
    }
    if (!open.ok()) return open;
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
    if (Status s = SaveToUndo(d, step.liveName, *file, length, info, f.place); !s.ok()) {
      return s;
    }
    if (Status s = platform_.RemoveAt(*d.live, step.liveName); !s.ok()) return s;
    (void)platform_.SyncDirectory(*d.live);
    f.restored = true;
    return Status::Ok();
  }

  // The check of what the nodes now see; the node directories the backup
  // names are checked too, found or not by the installation's search.
  void CheckLive() {
    std::vector<std::string> nodes;
    std::vector<FileId> seen;
    auto add = [&](const std::string& path) {
      std::unique_ptr<Directory> dir;
      EntryInfo info;
      if (!platform_.OpenDirectory(path, &dir).ok() ||
          !platform_.StatDirectory(*dir, &info).ok() ||
          std::find(seen.begin(), seen.end(), info.id) != seen.end()) {
        return;  // a node directory the undo removed is no node any more
      }
      seen.push_back(info.id);
      nodes.push_back(path);
    };
    for (const std::string& n : live_.nodeDirs) add(n);
    for (const auto& d : plan_.dirs) {
      if (d->parent < 0 && d->node) add(d->livePath);
    }
    CheckOptions options;
    options.progress = options_.progress;
    report_->liveCheck = CheckInstallation(live_.systemDir, nodes, options);
  }

  Platform& platform_;
  const Installation& live_;
  const RestoreOptions& options_;
  RestoreReport* report_;
  BackupTree tree_;
  Plan plan_;
  UndoTree undo_;
};

}  // namespace carrying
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
  restoring::carrying::Restorer run(backupRoot, live, options, report);
  return run.Run();
}

}  // namespace kovra::tools
