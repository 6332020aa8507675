// The plan's files: what goes where, what refuses the restore, what differs.
#include "tools/restore_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kovra/core/locks.h"
#include "tools/formats.h"
#include "tools/held_file.h"

namespace kovra::tools::restoring {
namespace planning_files {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

// Gives four octal digits, highest first: 0640 reads "0640" and 04755 reads "4755". Bits above the
// lowest twelve are dropped.
std::string Octal(uint32_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text += char('0' + ((mode >> shift) & 7));
  return text;
}

// Fills two lists that run in step: report->files[i] tells what happens to a file, plan->steps[i]
// holds what is needed to do it. Whatever adds to or reorders one must do the same to the other,
// since CompareFiles pairs them by index. The tree, the plan and the report are borrowed and must
// outlive the planner.
class FilePlanner {
 public:
  FilePlanner(const BackupTree& tree, Plan* plan, RestoreReport* report)
      : platform_(CurrentPlatform()), tree_(tree), plan_(*plan), report_(report) {}

  // The order matters: PlanRemovals searches the files that PlanFiles has listed, and sorting
  // waits until both have appended theirs. An error returns at once and leaves the lists partly
  // filled and unsorted.
  Status Run() {
    for (size_t i = 0; i < plan_.dirs.size(); ++i) {
      if (Status s = PlanFiles(int(i)); !s.ok()) return s;
    }
    if (tree_.keys.undo) {
      if (Status s = PlanRemovals(); !s.ok()) return s;
    }
    SortPlan();
    return Status::Ok();
  }

 private:
  // The journal's name is passed over in every directory, but the manifest and its ".new" only at
  // the top of the backup. Deeper down, a file of that name counts as data and is restored.
  bool Skipped(const PlanDir& d, const std::string& name) const {
    if (name == kRestoreJournalName) return true;
    return d.backupPlace == "." && d.parent < 0 &&
           (name == kBackupManifestName || name == std::string(kBackupManifestName) + ".new");
  }

  // Every regular file of the backup directory at index, where it goes and
  // what it replaces; a link or a special file on either side, two backup
  // names for one live file, or a live file open to someone the backup's
  // owner and mode shut out refuses the restore.
  Status PlanFiles(int index) {
    PlanDir& d = plan_.Dir(index);
    std::vector<Platform::DirEntry> entries;
    if (Status s = platform_.ListDirectory(*d.backup, &entries); !s.ok()) return s;
    // With the names in a fixed order, the refusal that comes first does not depend on how the
    // system happens to list the directory.
    std::sort(entries.begin(), entries.end(),
              [](const Platform::DirEntry& a, const Platform::DirEntry& b) {
                return a.name < b.name;
              });
    std::vector<std::pair<std::string, std::string>> folded;  // folded, name
    for (const Platform::DirEntry& e : entries) {
      if (Skipped(d, e.name)) continue;
      EntryInfo info;
      if (Status s = platform_.StatAt(*d.backup, e.name, false, &info); !s.ok()) return s;
      if (info.kind == EntryKind::kDirectory) continue;  // not the installation's data
      RestoreFile f;
      f.backupPath = JoinHostPath(d.backupPath, e.name);
      if (info.kind != EntryKind::kRegular) {
        return Status::Invalid(Refused(f.backupPath,
                                       "a symbolic link or not a regular file in the "
                                       "backup; not followed"));
      }
      // An undo tree's copy that is not recorded whole is never played back.
      if (tree_.keys.undo && !tree_.keys.Saved(PlaceJoin(d.backupPlace, e.name))) continue;
      // Two names that fold alike would both match one live file, and the second would overwrite
      // the first. Refusing is the only outcome that loses neither.
      for (const auto& [fold, name] : folded) {
        if (fold == Folded(e.name)) {
          return Status::Invalid(Refused(
              JoinHostPath(d.livePath, e.name),
              "the backup names it twice, as " + Shown(name) + " and " + Shown(e.name) +
                  ", which the installation's software cannot tell apart"));
        }
      }
      folded.emplace_back(Folded(e.name), e.name);
      f.bytes = info.size;
      Step step;
      step.dir = index;
      step.backupName = e.name;
      step.liveName = e.name;
      // Marked only for a node directory's file and only from an ordinary backup; a step from an
      // undo tree stays unmarked.
      step.keepSystemDir = d.node && !tree_.keys.undo && Folded(e.name) == "SYSDAT2.DAT";
      Platform::DirEntry found;
      if (Status s = MatchEntry(d.liveEntries, e.name, d.livePath, &found); !s.ok()) return s;
      EntryInfo now;
      // With no match, now keeps its default values, so the code below reads it only where
      // f.create is false.
      if (found.name.empty()) {
        f.create = true;
      } else {
        // The live directory's own spelling wins, so an existing file is replaced under the name
        // it has instead of gaining a twin that differs in case.
        step.liveName = found.name;
        if (Status s = platform_.StatAt(*d.live, found.name, false, &now); !s.ok()) return s;
      }
      f.livePath = JoinHostPath(d.livePath, step.liveName);
      f.place = PlaceJoin(d.livePlace, step.liveName);
      // Looked up by the place in the backup, not the live one, because the two can differ in
      // directory and in spelling. A directory entry of that name does not count.
      if (const ManifestEntry* e2 = tree_.manifest.Find(PlaceJoin(d.backupPlace, e.name));
          e2 && !e2->directory) {
        step.recorded = {e2->mode, e2->owner, e2->group};
      } else {
        // A manifest that records no owner: the backup's copy tells the mode,
        // the live file (or whoever restores) the owner.
        step.recorded = {info.mode, f.create ? platform_.RunningUser() : now.owner,
                         f.create ? info.group : now.group};
      }
      step.recorded.mode &= 0777;  // never a set-id or sticky bit on a file
      if (!f.create) {
        if (now.kind != EntryKind::kRegular) {
          return Status::Invalid(Refused(
              f.livePath, std::string(now.kind == EntryKind::kLink ? "a symbolic link"
                                                                   : "not a regular file") +
                              " in the installation; not followed"));
        }
        // One identity on both sides means that writing the live file would write over the
        // backup's copy as well.
        if (now.id == info.id) {
          return Status::Invalid(Refused(f.livePath, "the same file as the backup's"));
        }
        // Where the manifest had no entry, owner and group were copied from the live file, so only
        // the mode bits can refuse here: a live 0644 against a backup copy of 0600 does.
        if (const std::string why = Exposure(now, step.recorded); !why.empty()) {
          return Status::PermissionDenied(Refused(f.livePath, why));
        }
        f.replaced = now.size;
      }
      report_->files.push_back(f);
      plan_.steps.push_back(step);
    }
    return Status::Ok();
  }

  // For an undo tree: the files the restore being undone made, each removed
  // when it is still that file; the others are left, with the reason.
  Status PlanRemovals() {
    const UndoKeys& keys = tree_.keys;
    for (const std::string& place : keys.created) {
      // "n1/x.dat" splits into directory "n1" and name "x.dat"; a place without a slash lies in
      // ".".
      const size_t cut = place.rfind('/');
      const std::string dirPlace = cut == std::string::npos ? "." : place.substr(0, cut);
      const std::string name = cut == std::string::npos ? place : place.substr(cut + 1);
      if (std::any_of(report_->files.begin(), report_->files.end(),
                      [&](const RestoreFile& f) { return f.place == place; })) {
        continue;  // the tree holds a file there after all: restored as such
      }
      // Stays -1 when no planned directory has this live place. A planned directory that does not
      // exist live is passed over the same way, as it cannot hold the file.
      int index = -1;
      for (size_t i = 0; i < plan_.dirs.size(); ++i) {
        if (plan_.dirs[i]->livePlace == dirPlace) index = int(i);
      }
      if (index < 0 || !plan_.Dir(index).live) continue;  // nowhere to be
      PlanDir& d = plan_.Dir(index);
      Platform::DirEntry found;
      if (Status s = MatchEntry(d.liveEntries, name, d.livePath, &found); !s.ok()) return s;
      if (found.name.empty()) continue;  // gone already: as it was before
      const std::string livePath = JoinHostPath(d.livePath, found.name);
      // A place can be listed as created and yet have no record of the finished file. There is
      // then nothing to compare the present file with, so it is reported and kept.
      const auto made = keys.made.find(place);
      if (made == keys.made.end()) {
        report_->leftInPlace.push_back(
            {livePath, "the restore being undone did not record making this file (it "
                       "stopped before)"});
        continue;
      }
      EntryInfo info;
      if (Status s = platform_.StatAt(*d.live, found.name, false, &info); !s.ok()) return s;
      // Kind, identity, length and time must all agree. A file made with 512 bytes that now has
      // 640 was used since, and removing it would lose that work.
      if (info.kind != EntryKind::kRegular || !(MadeFile{info.id, info.size, info.modTime} ==
                                                made->second)) {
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
      // The record travels with the step. backupName stays empty, as a removal has no copy to
      // read.
      step.made = made->second;
      report_->files.push_back(f);
      plan_.steps.push_back(step);
    }
    return Status::Ok();
  }

  // In the order of the live host paths.
  void SortPlan() {
    // Sorts indices and not the lists themselves, so that both lists get the same new order: live
    // paths c, a, b give the order 1, 2, 0.
    std::vector<size_t> order(plan_.steps.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return report_->files[a].livePath < report_->files[b].livePath;
    });
    std::vector<RestoreFile> files;
    std::vector<Step> steps;
    for (const size_t i : order) {
      files.push_back(report_->files[i]);
      steps.push_back(plan_.steps[i]);
    }
    report_->files = std::move(files);
    plan_.steps = std::move(steps);
  }

 public:
  static constexpr const char* kChangedSince =
      "not the file the restore being undone made, or changed since (its identity, "
      "length or time differs)";

  Platform& platform_;
  const BackupTree& tree_;
  Plan& plan_;
  RestoreReport* report_;
};

// Compares [0, length) of two files in pieces.
Status SameBytes(PlatformFile& a, PlatformFile& b, int64_t length, bool* same) {
  std::vector<uint8_t> x(kReadPiece), y(kReadPiece);
  *same = true;
  // Stops at the first piece that differs. A length of 0 makes no pass and leaves the files equal.
  for (int64_t at = 0; at < length && *same;) {
    const size_t want = size_t(std::min<int64_t>(length - at, int64_t(kReadPiece)));
    // A short read means that a file shrank meanwhile; it counts as a difference, not as an error.
    size_t gotA = 0, gotB = 0;
    if (Status s = a.ReadAt(at, x.data(), want, &gotA); !s.ok()) return s;
    if (Status s = b.ReadAt(at, y.data(), want, &gotB); !s.ok()) return s;
    *same = gotA == want && gotB == want && std::equal(x.begin(), x.begin() + long(want), y.begin());
    at += int64_t(want);
  }
  return Status::Ok();
}

}  // namespace planning_files

// Tells why the live file is open to someone the recorded owner and mode shut out, or returns ""
// when it is not. Owner, everyone and group are tried in that order and the first reason found is
// returned. A live file owned by user 0 passes the owner test, as that user can read any file
// anyway.
std::string Exposure(const Platform::EntryInfo& live, const Attributes& rec) {
  if (live.owner != rec.owner && live.owner != 0) {
    return "owned by user " + std::to_string(live.owner) + ", where the backup's file is user " +
           std::to_string(rec.owner) + "'s: that user could read or change what would be "
           "written into it";
  }
  // Live 0644 against recorded 0640 leaves 0004 and is refused; live 0640 against 0644 leaves
  // nothing, since being stricter does no harm. Execute bits are not looked at.
  if ((live.mode & 0006 & ~rec.mode) != 0) {
    return "its mode " + planning_files::Octal(live.mode) + " lets every user read or write it, where the "
           "backup's mode " + planning_files::Octal(rec.mode) + " does not";
  }
  // Group bits matter only if the live file grants some. Then a different group is refused
  // whatever the recorded mode says, and the same group is refused if it has more than recorded:
  // 0660 against 0640 leaves 0020.
  const uint32_t group = live.mode & 0060;
  if (group != 0 && (live.group != rec.group || (group & ~rec.mode) != 0)) {
    return "its mode " + planning_files::Octal(live.mode) + " lets group " + std::to_string(live.group) +
           " read or write it, where the backup's owner and mode (group " +
           std::to_string(rec.group) + ", " + planning_files::Octal(rec.mode) + ") do not";
  }
  return "";
}


Status PlanFiles(const BackupTree& tree, Plan* plan, RestoreReport* report) {
  return planning_files::FilePlanner(tree, plan, report).Run();
}

// Needs the plan and report as PlanFiles left them, still in step. Sets same on files whose
// content already equals the backup's and writes nothing to disk.
Status CompareFiles(Plan& plan, RestoreReport* report) {
  Platform& platform = CurrentPlatform();
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    RestoreFile& f = report->files[i];
    const Step& step = plan.steps[i];
    // A file to be created or removed has only one side, and different lengths already prove a
    // difference, so none of these needs opening.
    if (f.create || f.remove || f.bytes != f.replaced) continue;
    PlanDir& d = plan.Dir(step.dir);
    std::unique_ptr<PlatformFile> backup, live;
    Platform::EntryInfo info;
    if (Status s = platform.OpenFileAt(*d.backup, step.backupName, false, &backup, &info);
        !s.ok()) {
      return s;
    }
    if (Status s = platform.OpenFileAt(*d.live, step.liveName, false, &live, &info); !s.ok()) {
      return s;
    }
    // Declared after the files and before the hold: destruction runs backwards, so the lock goes
    // first, then the grants, then the file they refer to.
    LockGrants grants(live.get(), false);
    grants.SetRecordSize(FormatOfFile(f.livePath).recordSize);
    // Locks at least one byte, so that an empty file is held too.
    const RangeHold hold(&grants, 0, std::max<int64_t>(f.bytes, 1),
                         {LockMode::kShared, LockMode::kShared});
    if (!hold.ok()) {
      return Status::Busy(Shown(f.livePath) + ": kept locked by another program");
    }
    // The planned length was read without a lock, so it is measured again under it. If it changed,
    // the file is not marked the same.
    int64_t size = 0;
    if (Status s = live->Size(&size); !s.ok()) return s;
    if (size != f.bytes) continue;
    if (Status s = planning_files::SameBytes(*backup, *live, size, &f.same); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace kovra::tools::restoring
