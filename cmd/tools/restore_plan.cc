#include "tools/restore_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "kovra/core/ascii.h"

namespace kovra::tools::restoring {
namespace planning {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

// The components of a host path's place below root (both absolute, by the
// letters); false when it does not lie below root.
bool PlaceBelow(const std::vector<std::string>& root, const std::vector<std::string>& path,
                std::string* place) {
  if (path.size() < root.size() || !std::equal(root.begin(), root.end(), path.begin())) {
    return false;
  }
  place->clear();
  // Appended in place: the same as PlaceJoin from an empty place, and GCC 12
  // at -O2 warns falsely (-Wrestrict) about a string assigned its own join.
  for (size_t i = root.size(); i < path.size(); ++i) {
    if (!place->empty()) place->push_back('/');
    place->append(path[i]);
  }
  if (place->empty()) place->push_back('.');
  return true;
}

bool SamePlaceIgnoringCase(const std::string& a, const std::string& b) {
  return Folded(a) == Folded(b);
}

class Planner {
 public:
  Planner(const BackupTree& tree, const Installation& live, Plan* plan)
      : platform_(CurrentPlatform()), tree_(tree), live_(live), plan_(*plan) {}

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

 public:
  std::vector<std::string> Parts(const std::string& path) const {
    return AbsolutePathParts(path, cwd_);
  }
  std::string cwd_;
  std::vector<std::string> rootParts_;

 private:
  Platform& platform_;
  const BackupTree& tree_;
  const Installation& live_;
  Plan& plan_;
};

}  // namespace planning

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
  // Built apart and moved in: GCC 12 at -O2 warns falsely (-Wrestrict) about
  // a member string assigned a literal and then appended to.
  std::string liveRoot(1, '/');
  for (size_t i = 0; i < root.size(); ++i) {
    if (i > 0) liveRoot += '/';
    liveRoot += root[i];
  }
  plan->liveRoot = std::move(liveRoot);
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
  planning::Planner planner(tree, live, plan);
  if (Status s = CurrentPlatform().WorkingDirectory(&planner.cwd_); !s.ok()) return s;
  planner.rootParts_ = planner.Parts(plan->liveRoot);
  if (Status s = planner.Run(); !s.ok()) return s;
  return PlanFiles(tree, plan, report);
}

}  // namespace kovra::tools::restoring
