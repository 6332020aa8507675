#include "restore_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/ascii.h"
#include "core/locks.h"
#include "formats.h"
#include "held_file.h"

namespace kovra::tools::restoring {
namespace planning {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

std::string Folded(const std::string& name) {
  std::string folded = name;
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

std::string Refused(const std::string& path, const std::string& what) {
  return Shown(path) + ": " + what + "; nothing was restored";
}

std::string Octal(uint32_t mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3) text += char('0' + ((mode >> shift) & 7));
  return text;
}

// The components of a host path's place below root (both absolute, by the
// letters); false when it does not lie below root.
bool PlaceBelow(const std::vector<std::string>& root, const std::vector<std::string>& path,
                std::string* place) {
  if (path.size() < root.size() || !std::equal(root.begin(), root.end(), path.begin())) {
    return false;
  }
  place->clear();
  for (size_t i = root.size(); i < path.size(); ++i) *place = PlaceJoin(*place, path[i]);
  if (place->empty()) *place = ".";
  return true;
}

bool SamePlaceIgnoringCase(const std::string& a, const std::string& b) {
  return Folded(a) == Folded(b);
}

class Planner {
 public:
  Planner(const BackupTree& tree, const Installation& live, Plan* plan, RestoreReport* report)
      : platform_(CurrentPlatform()), tree_(tree), live_(live), plan_(*plan),
        report_(report) {}

  Status Run() {
    if (Status s = AddSystem(); !s.ok()) return s;
    for (const std::string& place : tree_.manifest.nodePlaces) {
      if (Status s = AddNode(place); !s.ok()) return s;
    }
    for (size_t i = 0, n = plan_.dirs.size(); i < n; ++i) {
      // The system directory (the first) has an MWORK, a node an NWORK;
      // one directory may be both.
      if (i == 0) {
        if (Status s = AddWork(int(i), "MWORK"); !s.ok()) return s;
      }
      if (plan_.dirs[i]->node) {
        if (Status s = AddWork(int(i), "NWORK"); !s.ok()) return s;
      }
    }
    for (auto& d : plan_.dirs) {
      if (!d->live) continue;
      EntryInfo info;
      if (Status s = platform_.StatDirectory(*d->live, &info); !s.ok()) return s;
      if (std::find(plan_.liveIds.begin(), plan_.liveIds.end(), info.id) !=
          plan_.liveIds.end()) {
        return Status::Invalid(Refused(d->livePath, "reached by two places of the backup"));
      }
      plan_.liveIds.push_back(info.id);
      if (Status s = platform_.ListDirectory(*d->live, &d->liveEntries); !s.ok()) return s;
    }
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
  // What a directory made at backup place gets: the manifest's record, or
  // the backup's own copy; never a set-id bit.
  Attributes DirectoryAttributes(const std::string& backupPlace, Directory& backup) {
    Attributes a;
    if (const ManifestEntry* e = tree_.manifest.Find(backupPlace); e && e->directory) {
      a = {e->mode, e->owner, e->group};
    } else if (EntryInfo info; platform_.StatDirectory(backup, &info).ok()) {
      a = {info.mode, platform_.RunningUser(), info.group};
    }
    a.mode &= 01777;
    return a;
  }

  Status OpenBackupPlace(const std::string& place, std::unique_ptr<Directory>* out) {
    std::unique_ptr<Directory> at;
    if (Status s = platform_.OpenDirectoryAt(*tree_.dir, ".", &at); !s.ok()) return s;
    for (const std::string& part : PlaceParts(place)) {
      std::unique_ptr<Directory> next;
      if (Status s = platform_.OpenDirectoryAt(*at, part, &next); !s.ok()) {
        return s.IsInvalid() ? Status::Invalid(Refused(JoinHostPath(tree_.root, place),
                                                       "not a directory of the backup (or a "
                                                       "link)"))
                             : s;
      }
      at = std::move(next);
    }
    *out = std::move(at);
    return Status::Ok();
  }

  std::unique_ptr<PlanDir> NewTop(const std::string& backupPlace) {
    auto d = std::make_unique<PlanDir>();
    d->backupPlace = backupPlace;
    d->backupPath = backupPlace == "." ? tree_.root : JoinHostPath(tree_.root, backupPlace);
    return d;
  }

  Status AddSystem() {
    auto d = NewTop(tree_.manifest.systemPlace);
    if (Status s = OpenBackupPlace(d->backupPlace, &d->backup); !s.ok()) return s;
    std::string place;
    if (!PlaceBelow(rootParts_, Parts(live_.systemDir), &place) ||
        !SamePlaceIgnoringCase(place, d->backupPlace)) {
      return Status::Invalid(Shown(tree_.root) + ": its system directory lies at \"" +
                             Shown(d->backupPlace) + "\" below its root, the installation's at \"" +
                             Shown(place) + "\" below " + Shown(plan_.liveRoot) +
                             ": not the same layout; nothing was restored");
    }
    d->livePlace = place;
    d->livePath = live_.systemDir;
    if (Status s = platform_.OpenDirectory(live_.systemDir, &d->live); !s.ok()) return s;
    plan_.dirs.push_back(std::move(d));
    return Status::Ok();
  }

  // A node place of the backup: a live node directory at that place, or one
  // the live root lacks (made there); anything else there is refused.
  Status AddNode(const std::string& backupPlace) {
    for (const auto& d : plan_.dirs) {
      if (d->parent < 0 && d->backupPlace == backupPlace) {
        d->node = true;  // the system directory, a node's too
        return Status::Ok();
      }
    }
    auto d = NewTop(backupPlace);
    d->node = true;
    if (Status s = OpenBackupPlace(backupPlace, &d->backup); !s.ok()) return s;
    d->made = DirectoryAttributes(backupPlace, *d->backup);
    for (const std::string& node : live_.nodeDirs) {
      std::string place;
      if (PlaceBelow(rootParts_, Parts(node), &place) &&
          SamePlaceIgnoringCase(place, backupPlace)) {
        d->livePlace = place;
        d->livePath = node;
        // The node directories the installation names may be links of the
        // operator's layout, taken as the link rule lets them be.
        if (Status s = platform_.OpenDirectory(node, &d->live); !s.ok()) return s;
        plan_.dirs.push_back(std::move(d));
        return Status::Ok();
      }
    }
    // Not a node of the installation: walked from the live root, never
    // through a link, and taken only where the root lacks it.
    std::unique_ptr<Directory> at;
    if (Status s = platform_.OpenDirectory(plan_.liveRoot, &at); !s.ok()) return s;
    std::string place, path = plan_.liveRoot;
    bool missing = false;
    for (const std::string& part : PlaceParts(backupPlace)) {
      std::string name = part;
      if (!missing) {
        std::vector<Platform::DirEntry> entries;
        if (Status s = platform_.ListDirectory(*at, &entries); !s.ok()) return s;
        Platform::DirEntry found;
        if (Status s = MatchEntry(entries, part, path, &found); !s.ok()) return s;
        if (found.name.empty()) {
          missing = true;
        } else {
          name = found.name;
          std::unique_ptr<Directory> next;
          if (Status s = platform_.OpenDirectoryAt(*at, name, &next); !s.ok()) {
            return s.IsInvalid() ? Status::Invalid(Refused(JoinHostPath(path, name),
                                                           "not a directory (or a link)"))
                                 : s;
          }
          at = std::move(next);
        }
      }
      place = place.empty() ? name : place + "/" + name;
      path = JoinHostPath(path, name);
    }
    d->livePlace = place;
    d->livePath = path;
    if (!missing) {
      EntryInfo info;
      if (Status s = platform_.StatDirectory(*at, &info); !s.ok()) return s;
      if (!IsStray(info.id)) {
        return Status::Invalid(Refused(path, "a directory that is no node directory of the "
                                             "installation, where the backup has one"));
      }
      d->live = std::move(at);
    }
    plan_.dirs.push_back(std::move(d));
    return Status::Ok();
  }

  // A node directory of the installation whose SYSDAT2.DAT cannot be
  // followed: damaged, and so restored into.
  bool IsStray(const FileId& id) {
    for (const Installation::Stray& stray : live_.strays) {
      const size_t cut = stray.file.rfind('/');
      EntryInfo info;
      if (cut != std::string::npos &&
          platform_.StatPath(stray.file.substr(0, cut), true, &info).ok() && info.id == id) {
        return true;
      }
    }
    return false;
  }

  // The MWORK or NWORK of the directory at index, as the backup has it and
  // matched in the live directory ignoring case; never a link there, which
  // the programs run on a node could have made.
  Status AddWork(int index, const std::string& work) {
    PlanDir& top = plan_.Dir(index);
    std::vector<Platform::DirEntry> entries;
    if (Status s = platform_.ListDirectory(*top.backup, &entries); !s.ok()) return s;
    Platform::DirEntry inBackup;
    if (Status s = MatchEntry(entries, work, top.backupPath, &inBackup); !s.ok()) return s;
    if (inBackup.name.empty()) return Status::Ok();
    auto d = std::make_unique<PlanDir>();
    d->backupPlace = PlaceJoin(top.backupPlace, inBackup.name);
    d->backupPath = JoinHostPath(top.backupPath, inBackup.name);
    d->parent = index;
    if (Status s = platform_.OpenDirectoryAt(*top.backup, inBackup.name, &d->backup); !s.ok()) {
      if (!s.IsInvalid()) return s;
      return Status::Invalid(Refused(d->backupPath, "not a directory (a symbolic link)"));
    }
    d->made = DirectoryAttributes(d->backupPlace, *d->backup);
    d->liveName = inBackup.name;
    if (top.live) {
      std::vector<Platform::DirEntry> live;
      if (Status s = platform_.ListDirectory(*top.live, &live); !s.ok()) return s;
      Platform::DirEntry found;
      if (Status s = MatchEntry(live, work, top.livePath, &found); !s.ok()) return s;
      if (!found.name.empty()) {
        d->liveName = found.name;
        EntryInfo info;
        if (Status s = platform_.StatAt(*top.live, found.name, false, &info); !s.ok()) return s;
        if (info.kind != EntryKind::kDirectory) {
          return Status::Invalid(Refused(JoinHostPath(top.livePath, found.name),
                                         info.kind == EntryKind::kLink
                                             ? "not a directory (a symbolic link)"
                                             : "not a directory"));
        }
        if (Status s = platform_.OpenDirectoryAt(*top.live, found.name, &d->live); !s.ok()) {
          return s;
        }
      }
    }
    d->livePlace = PlaceJoin(top.livePlace, d->liveName);
    d->livePath = JoinHostPath(top.livePath, d->liveName);
    plan_.dirs.push_back(std::move(d));
    return Status::Ok();
  }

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
      step.keepSystemDir = d.node && !tree_.keys.undo && Folded(e.name) == "SYSDAT2.DAT";
      Platform::DirEntry found;
      if (Status s = MatchEntry(d.liveEntries, e.name, d.livePath, &found); !s.ok()) return s;
      EntryInfo now;
      if (found.name.empty()) {
        f.create = true;
      } else {
        step.liveName = found.name;
        if (Status s = platform_.StatAt(*d.live, found.name, false, &now); !s.ok()) return s;
      }
      f.livePath = JoinHostPath(d.livePath, step.liveName);
      f.place = PlaceJoin(d.livePlace, step.liveName);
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
        if (now.id == info.id) {
          return Status::Invalid(Refused(f.livePath, "the same file as the backup's"));
        }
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
      const size_t cut = place.rfind('/');
      const std::string dirPlace = cut == std::string::npos ? "." : place.substr(0, cut);
      const std::string name = cut == std::string::npos ? place : place.substr(cut + 1);
      if (std::any_of(report_->files.begin(), report_->files.end(),
                      [&](const RestoreFile& f) { return f.place == place; })) {
        continue;  // the tree holds a file there after all: restored as such
      }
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
      const auto made = keys.made.find(place);
      if (made == keys.made.end()) {
        report_->leftInPlace.push_back(
            {livePath, "the restore being undone did not record making this file (it "
                       "stopped before)"});
        continue;
      }
      EntryInfo info;
      if (Status s = platform_.StatAt(*d.live, found.name, false, &info); !s.ok()) return s;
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
      step.made = made->second;
      report_->files.push_back(f);
      plan_.steps.push_back(step);
    }
    return Status::Ok();
  }

  // In the order of the live host paths.
  void SortPlan() {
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
  std::vector<std::string> Parts(const std::string& path) const {
    return AbsolutePathParts(path, cwd_);
  }
  std::string cwd_;
  std::vector<std::string> rootParts_;
  static constexpr const char* kChangedSince =
      "not the file the restore being undone made, or changed since (its identity, "
      "length or time differs)";

 private:
  Platform& platform_;
  const BackupTree& tree_;
  const Installation& live_;
  Plan& plan_;
  RestoreReport* report_;
};

// Compares [0, length) of two files in pieces.
Status SameBytes(PlatformFile& a, PlatformFile& b, int64_t length, bool* same) {
  std::vector<uint8_t> x(kReadPiece), y(kReadPiece);
  *same = true;
  for (int64_t at = 0; at < length && *same;) {
    const size_t want = size_t(std::min<int64_t>(length - at, int64_t(kReadPiece)));
    size_t gotA = 0, gotB = 0;
    if (Status s = a.ReadAt(at, x.data(), want, &gotA); !s.ok()) return s;
    if (Status s = b.ReadAt(at, y.data(), want, &gotB); !s.ok()) return s;
    *same = gotA == want && gotB == want && std::equal(x.begin(), x.begin() + long(want), y.begin());
    at += int64_t(want);
  }
  return Status::Ok();
}

}  // namespace planning

std::string Exposure(const Platform::EntryInfo& live, const Attributes& rec) {
  if (live.owner != rec.owner && live.owner != 0) {
    return "owned by user " + std::to_string(live.owner) + ", where the backup's file is user " +
           std::to_string(rec.owner) + "'s: that user could read or change what would be "
           "written into it";
  }
  if ((live.mode & 0006 & ~rec.mode) != 0) {
    return "its mode " + planning::Octal(live.mode) + " lets every user read or write it, where the "
           "backup's mode " + planning::Octal(rec.mode) + " does not";
  }
  const uint32_t group = live.mode & 0060;
  if (group != 0 && (live.group != rec.group || (group & ~rec.mode) != 0)) {
    return "its mode " + planning::Octal(live.mode) + " lets group " + std::to_string(live.group) +
           " read or write it, where the backup's owner and mode (group " +
           std::to_string(rec.group) + ", " + planning::Octal(rec.mode) + ") do not";
  }
  return "";
}


std::string PlaceJoin(const std::string& place, const std::string& name) {
  return place.empty() || place == "." ? name : place + "/" + name;
}

std::vector<std::string> PlaceParts(const std::string& place) {
  std::vector<std::string> parts;
  if (place == "." || place.empty()) return parts;
  size_t start = 0;
  while (start <= place.size()) {
    const size_t end = std::min(place.find('/', start), place.size());
    parts.push_back(place.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

Status MatchEntry(const std::vector<Platform::DirEntry>& entries, const std::string& name,
                  const std::string& dirPath, Platform::DirEntry* found) {
  *found = Platform::DirEntry();
  const std::string folded = planning::Folded(name);
  for (const Platform::DirEntry& e : entries) {
    if (planning::Folded(e.name) != folded) continue;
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

Status FindLiveRoot(const Installation& live, Plan* plan) {
  Platform& platform = CurrentPlatform();
  std::string cwd;
  if (Status s = platform.WorkingDirectory(&cwd); !s.ok()) return s;
  // The nearest directory holding them all, as the backup places them.
  std::vector<std::string> root = AbsolutePathParts(live.systemDir, cwd);
  for (const std::string& node : live.nodeDirs) {
    const std::vector<std::string> parts = AbsolutePathParts(node, cwd);
    size_t shared = 0;
    while (shared < root.size() && shared < parts.size() && root[shared] == parts[shared]) {
      ++shared;
    }
    root.resize(shared);
  }
  plan->liveRoot = "/";
  for (size_t i = 0; i < root.size(); ++i) plan->liveRoot += (i ? "/" : "") + root[i];
  plan->storedSystemDir = live.storedSystemDir;
  if (Status s = platform.OpenDirectory(live.systemDir, &plan->systemDir); !s.ok()) {
    return Status::NotFound(Shown(live.systemDir) + ": the system directory cannot be "
                                                    "opened; nothing was restored: " +
                            s.message());
  }
  Platform::EntryInfo info;
  if (Status s = platform.StatDirectory(*plan->systemDir, &info); !s.ok()) return s;
  plan->systemId = info.id;
  return Status::Ok();
}

Status CheckSameInstallation(const BackupTree& tree, const Plan& plan, bool other) {
  const BackupManifest& m = tree.manifest;
  const std::string liveId = IdText(plan.systemId);
  const bool same = m.systemId.empty() ? m.source == plan.liveRoot : m.systemId == liveId;
  if (same || other) return Status::Ok();
  const std::string theirs = m.systemId.empty() ? "identity not recorded" : m.systemId;
  return Status::Invalid(
      Shown(tree.root) + ": a backup of another installation, the one at " + Shown(m.source) +
      " (system directory " + theirs + "), not of this one at " + Shown(plan.liveRoot) +
      " (system directory " + liveId +
      "); nothing was restored (--other-installation puts it over this one)");
}

Status MakePlan(const BackupTree& tree, const Installation& live, Plan* plan,
                RestoreReport* report) {
  planning::Planner planner(tree, live, plan, report);
  if (Status s = CurrentPlatform().WorkingDirectory(&planner.cwd_); !s.ok()) return s;
  planner.rootParts_ = planner.Parts(plan->liveRoot);
  return planner.Run();
}

Status CompareFiles(Plan& plan, RestoreReport* report) {
  Platform& platform = CurrentPlatform();
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    RestoreFile& f = report->files[i];
    const Step& step = plan.steps[i];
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
    LockGrants grants(live.get(), false);
    grants.SetRecordSize(FormatOfFile(f.livePath).recordSize);
    const RangeHold hold(&grants, 0, std::max<int64_t>(f.bytes, 1),
                         {LockMode::kShared, LockMode::kShared});
    if (!hold.ok()) {
      return Status::Busy(Shown(f.livePath) + ": kept locked by another program");
    }
    int64_t size = 0;
    if (Status s = live->Size(&size); !s.ok()) return s;
    if (size != f.bytes) continue;
    if (Status s = planning::SameBytes(*backup, *live, size, &f.same); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace kovra::tools::restoring
