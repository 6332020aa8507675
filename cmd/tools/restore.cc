// The restore's third room: the plan carried out with the undo tree and the
// journal, all or nothing.
//
// An installation is told from another by its system directory's identity
// (device and inode), which kovra-backup records in the manifest: it stays
// while the files in it are rewritten, restored or renamed around it, and it
// is not the same for two installations that exist at once, which is the
// mistake to catch (a copy of another machine's backup, another site on
// the same disk). A system directory made anew (a disk replaced) is another
// installation by this rule: the operator then says so with
// --other-installation. A manifest that records no identity is told by its
// source path.
//
// A restore cut short is rolled back, never finished: its undo tree holds a
// whole, flushed copy of every file it had begun to change (recorded so in
// the undo tree's manifest before the live file is touched), while the
// backup may since have changed or gone; rolling back is also what a
// database does with a hot journal.
#include "restore.h"

#include <algorithm>
#include <utility>

#include "core/locks.h"
#include "core/share.h"
#include "formats.h"
#include "formats/sysdat2.h"
#include "restore_backup.h"
#include "restore_plan.h"
#include "text.h"
#include "util/copy_file.h"

namespace kovra::tools {
namespace restoring {
namespace carrying {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;

constexpr const char* kJournalHeader = "kovra-restore-journal 1";
constexpr const char* kJournalUndoKey = "undo ";
constexpr int64_t kAnyLength = int64_t(1) << 62;
constexpr size_t kJournalLimit = 64 * 1024;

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
    const int64_t span = std::max<int64_t>(std::max(*length, atLeast), 1);
    *hold = RangeHold(grants, 0, span, {LockMode::kExclusive, LockMode::kExclusive});
    if (!hold->ok()) {
      if (hold->outcome() == LockOutcome::kBusy) {
        return Status::Busy(Shown(shown) + ": kept locked by another program" +
                            HolderOf(file, span, LockMode::kExclusive));
      }
      return Status::NoLocking(Shown(shown) + ": cannot be locked");
    }
    int64_t again = 0;
    if (Status s = file.Size(&again); !s.ok()) return s;
    if (again == *length) return Status::Ok();
    hold->Release();
  }
  return Status::Busy(Shown(shown) + ": kept changing length while it was locked");
}

// Written whole under a temporary name, flushed and renamed over the last
// one, so that a reader finds the old text or the new one, never part.
Status WriteWhole(Directory& dir, const std::string& name, const std::string& text) {
  Platform& platform = CurrentPlatform();
  const std::string temporary = name + ".new";
  (void)platform.RemoveAt(dir, temporary);  // left by a run cut short
  std::unique_ptr<PlatformFile> file;
  if (Status s = platform.CreateFileAt(dir, temporary, 0600, &file); !s.ok()) return s;
  size_t done = 0;
  Status s = file->WriteAt(0, text.data(), text.size(), &done);
  if (s.ok()) s = platform.SyncFile(*file);
  file.reset();
  if (s.ok()) s = platform.RenameAt(dir, temporary, name);
  if (s.ok()) s = platform.SyncDirectory(dir);
  if (!s.ok()) (void)platform.RemoveAt(dir, temporary);
  return s;
}

// The regular file name of dir, never through a link, at most limit bytes.
Status ReadSmall(Directory& dir, const std::string& name, size_t limit, std::string* text) {
  std::unique_ptr<PlatformFile> file;
  EntryInfo info;
  if (Status s = CurrentPlatform().OpenFileAt(dir, name, false, &file, &info); !s.ok()) {
    return s;
  }
  int64_t size = 0;
  if (Status s = file->Size(&size); !s.ok()) return s;
  if (size < 0 || uint64_t(size) > limit) {
    return Status::Invalid(file->HostPath() + ": longer than a journal is");
  }
  text->assign(size_t(size), '\0');
  size_t done = 0;
  if (Status s = file->ReadAt(0, text->data(), text->size(), &done); !s.ok()) return s;
  text->resize(done);
  return Status::Ok();
}

Status ParseJournal(const std::string& text, const std::string& shown, std::string* undo) {
  const size_t line = text.find('\n');
  const size_t end = text.find('\n', line == std::string::npos ? 0 : line + 1);
  if (text.compare(0, line, kJournalHeader) != 0 || line == std::string::npos ||
      text.compare(line + 1, 5, kJournalUndoKey) != 0 || end == std::string::npos ||
      !UnescapeBytes(text.substr(line + 6, end - line - 6), undo) || undo->empty() ||
      undo->find('\0') != std::string::npos) {
    return Status::Invalid(Shown(shown) + ": not a journal kovra-restore wrote");
  }
  return Status::Ok();
}

// "20270104T153000Z" for a time in seconds since 1970 (UTC).
std::string UtcStamp(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) rest += 86400, --days;
  // Civil date from a day count (the proleptic Gregorian calendar).
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  auto two = [](int64_t v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
  return std::to_string(year) + two(month) + two(day) + "T" + two(rest / 3600) +
         two(rest / 60 % 60) + two(rest % 60) + "Z";
}

// BACKUP less a ".undo-STAMP[-N]" it ends with, and ".undo-".
std::string UndoBase(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const size_t slash = root.rfind('/');
  const size_t at = root.rfind(".undo-");
  if (at != std::string::npos && (slash == std::string::npos || at > slash) &&
      root.size() >= at + 6 + 16 && root[at + 6 + 8] == 'T' && root[at + 6 + 15] == 'Z') {
    root.resize(at);
  }
  return root + ".undo-";
}

// A file this short is written with one write over the old bytes, never
// emptied first: a SYSDAT2.DAT, by which every program (and the next
// restore) finds the installation, is then whole, old or new, whenever the
// restore is killed. No file this short keeps a hole of a whole block.
constexpr int64_t kOneWrite = 4096;

// Puts the first length bytes of in over out (its holes kept), with keep,
// when given, written over its first bytes: what the live file gets.
Status PutContent(PlatformFile& in, PlatformFile& out, int64_t length,
                  const std::string* keep = nullptr) {
  if (length > kOneWrite) {
    if (Status s = CopyOpenFile(in, out, length, true); !s.ok()) return s;
    size_t done = 0;
    return keep == nullptr || length < int64_t(keep->size())
               ? Status::Ok()
               : out.WriteAt(0, keep->data(), keep->size(), &done);
  }
  std::string bytes(size_t(length), '\0');
  size_t got = 0, done = 0;
  if (Status s = in.ReadAt(0, bytes.data(), bytes.size(), &got); !s.ok()) return s;
  if (got < bytes.size()) {
    return Status::EndOfFile(in.HostPath() + ": became shorter while it was copied");
  }
  if (keep != nullptr && bytes.size() >= keep->size()) bytes.replace(0, keep->size(), *keep);
  if (Status s = out.WriteAt(0, bytes.data(), bytes.size(), &done); !s.ok()) return s;
  return out.Truncate(length);
}

// Gives an open file the owner, group and mode (no set-id or sticky bit).
// A restore run by someone who may not give files away leaves them its own.
Status ApplyAttributes(PlatformFile& file, const Attributes& a) {
  Platform& platform = CurrentPlatform();
  const Status owner = platform.SetFileOwner(file, a.owner, a.group);
  if (!owner.ok() && !(owner.IsPermissionDenied() && platform.RunningUser() != 0)) {
    return owner;
  }
  return platform.SetFileMode(file, a.mode & 0777);
}

Status OpenUndoPlace(Directory& root, const std::string& place, bool make,
                     std::unique_ptr<Directory>* out) {
  Platform& platform = CurrentPlatform();
  std::unique_ptr<Directory> at;
  if (Status s = platform.OpenDirectoryAt(root, ".", &at); !s.ok()) return s;
  for (const std::string& part : PlaceParts(place)) {
    if (make) {
      const Status made = platform.MakeDirectoryAt(*at, part, 0700);
      EntryInfo info;
      if (!made.ok() && !platform.StatAt(*at, part, false, &info).ok()) return made;
    }
    std::unique_ptr<Directory> next;
    if (Status s = platform.OpenDirectoryAt(*at, part, &next); !s.ok()) return s;
    at = std::move(next);
  }
  *out = std::move(at);
  return Status::Ok();
}

void SplitPlace(const std::string& place, std::string* dir, std::string* name) {
  const size_t cut = place.rfind('/');
  *dir = cut == std::string::npos ? "." : place.substr(0, cut);
  *name = cut == std::string::npos ? place : place.substr(cut + 1);
}

// Puts the live installation below liveRoot back as an undo tree records it:
// every copy recorded whole played back (a copy without that record is
// never played back: its live file was not touched), every file the restore
// made removed when it is still that file by identity, every directory it
// made removed when still that one and empty. Each file under an exclusive
// hold of the whole of it. Needs nothing but the undo tree and the live
// directories; whatever the restored files say. Done again, it does the
// same: a rollback cut short is finished by the next one.
Status RollBack(Directory& undo, const BackupManifest& manifest, const UndoKeys& keys,
                const std::string& liveRoot) {
  Platform& platform = CurrentPlatform();
  auto liveDir = [&](const std::string& place, std::unique_ptr<Directory>* dir) {
    return platform.OpenDirectory(place == "." ? liveRoot : JoinHostPath(liveRoot, place), dir);
  };
  for (auto it = keys.saved.rbegin(); it != keys.saved.rend(); ++it) {
    std::string dirPlace, name;
    SplitPlace(*it, &dirPlace, &name);
    std::unique_ptr<Directory> from, to;
    std::unique_ptr<PlatformFile> in, out;
    EntryInfo info;
    if (Status s = OpenUndoPlace(undo, dirPlace, false, &from); !s.ok()) return s;
    if (Status s = platform.OpenFileAt(*from, name, false, &in, &info); !s.ok()) return s;
    if (Status s = liveDir(dirPlace, &to); !s.ok()) return s;
    Status open = platform.OpenFileForUpdateAt(*to, name, &out, &info);
    if (open.IsNotFound()) open = platform.CreateFileAt(*to, name, 0600, &out);
    if (!open.ok()) return open;
    int64_t length = 0, old = 0;
    if (Status s = in->Size(&length); !s.ok()) return s;
    LockGrants grants(out.get(), true);
    grants.SetRecordSize(FormatOfFile(name).recordSize);
    RangeHold hold;
    if (Status s = HoldWholeFile(&grants, length, out->HostPath(), &hold, &old); !s.ok()) {
      return s;
    }
    if (Status s = PutContent(*in, *out, length); !s.ok()) return s;
    if (const ManifestEntry* e = manifest.Find(*it); e && !e->directory) {
      if (Status s = ApplyAttributes(*out, {e->mode, e->owner, e->group}); !s.ok()) return s;
    }
    FileTime time;
    if (in->GetModTime(&time).ok()) (void)out->SetModTime(time);
    if (Status s = platform.SyncFile(*out); !s.ok()) return s;
  }
  for (const auto& [place, made] : keys.made) {
    if (keys.Saved(place)) continue;
    std::string dirPlace, name;
    SplitPlace(place, &dirPlace, &name);
    std::unique_ptr<Directory> dir;
    if (!liveDir(dirPlace, &dir).ok()) continue;  // gone with its directory
    std::unique_ptr<PlatformFile> file;
    EntryInfo info;
    const Status open = platform.OpenFileForUpdateAt(*dir, name, &file, &info);
    if (open.IsNotFound() || (open.ok() && !(info.id == made.id)) || open.IsInvalid()) continue;
    if (!open.ok()) return open;
    LockGrants grants(file.get(), true);
    RangeHold hold;
    int64_t length = 0;
    if (Status s = HoldWholeFile(&grants, kAnyLength, file->HostPath(), &hold, &length);
        !s.ok()) {
      return s;
    }
    if (Status s = platform.RemoveAt(*dir, name); !s.ok()) return s;
    (void)platform.SyncDirectory(*dir);
  }
  std::vector<std::pair<std::string, FileId>> dirs = keys.madeDirs;
  std::stable_sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '/') >
           std::count(b.first.begin(), b.first.end(), '/');
  });
  for (const auto& [place, id] : dirs) {
    std::string parentPlace, name;
    SplitPlace(place, &parentPlace, &name);
    std::unique_ptr<Directory> parent;
    EntryInfo info;
    if (!liveDir(parentPlace, &parent).ok() ||
        !platform.StatAt(*parent, name, false, &info).ok() || !(info.id == id)) {
      continue;
    }
    if (platform.RemoveDirectoryAt(*parent, name).ok()) (void)platform.SyncDirectory(*parent);
  }
  return Status::Ok();
}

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
    if (Status s = MakeUndoTree(); !s.ok()) return s;
    if (Status s = WriteJournal(); !s.ok()) return s;
    Status s = MakeLiveDirectories();
    for (size_t i = 0; s.ok() && i < plan_.steps.size(); ++i) {
      RestoreFile& f = report_->files[i];
      s = f.remove ? RemoveOne(f, plan_.steps[i]) : RestoreOne(f, plan_.steps[i]);
      if (s.ok() && options_.progress) {
        options_.progress(f.place, int64_t(i + 1), int64_t(report_->files.size()));
      }
    }
    if (s.ok() && tree_.keys.undo) s = RemoveMadeDirectories();
    if (!s.ok()) return PutEverythingBack(s);
    if (Status r = RemoveJournal(); !r.ok()) return r;
    CheckLive();
    return Status::Ok();
  }

 private:
  // A journal left by a restore cut short: that restore rolled back from
  // its undo tree, and nothing else done in this run.
  Status FinishInterrupted() {
    std::string text;
    const Status read = ReadSmall(*plan_.systemDir, kRestoreJournalName, kJournalLimit, &text);
    if (read.IsNotFound()) return Status::Ok();
    const std::string journal = JoinHostPath(live_.systemDir, kRestoreJournalName);
    std::string undoPath;
    if (Status s = read.ok() ? ParseJournal(text, journal, &undoPath) : read; !s.ok()) {
      return Status::Invalid(Shown(journal) + ": a restore was cut short, and its journal "
                             "cannot be read (" + s.message() + "); nothing was restored");
    }
    report_->interrupted = undoPath;
    if (options_.dryRun) return Status::Ok();
    BackupTree undo;
    Status s = ReadBackupTree(undoPath, &undo);
    if (s.ok()) s = RollBack(*undo.dir, undo.manifest, undo.keys, plan_.liveRoot);
    if (s.ok()) s = RemoveJournal();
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

  Status WriteJournal() {
    std::string undo = report_->undoDir;
    if (undo.front() != '/') {
      std::string cwd;
      if (Status s = platform_.WorkingDirectory(&cwd); !s.ok()) return s;
      undo = JoinHostPath(cwd, undo);
    }
    return WriteWhole(*plan_.systemDir, kRestoreJournalName,
                      std::string(kJournalHeader) + "\n" + kJournalUndoKey + EscapeBytes(undo) +
                          "\n");
  }

  Status RemoveJournal() {
    const Status s = platform_.RemoveAt(*plan_.systemDir, kRestoreJournalName);
    if (!s.ok() && !s.IsNotFound()) return s;
    return platform_.SyncDirectory(*plan_.systemDir);
  }

  // After a failure part way: every change put back from the undo tree.
  Status PutEverythingBack(const Status& failure) {
    UndoKeys keys;
    Status s = ReadUndoKeys(keysText_, &keys);
    if (s.ok()) s = RollBack(*undoDir_, undoManifest_, keys, plan_.liveRoot);
    if (s.ok()) s = RemoveJournal();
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

  // Refuses an undo tree inside the installation: the directory it is made
  // in, or one above it up to the root, is one of the installation's.
  Status RefuseInside(Directory& start, const std::string& undo) {
    std::unique_ptr<Directory> held;
    Directory* at = &start;
    for (int depth = 0; depth < 4096; ++depth) {
      EntryInfo info;
      if (Status s = platform_.StatDirectory(*at, &info); !s.ok()) return s;
      if (info.id == plan_.systemId ||
          std::find(plan_.liveIds.begin(), plan_.liveIds.end(), info.id) !=
              plan_.liveIds.end()) {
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
    if (!chosen) undo = UndoBase(tree_.root) + UtcStamp(platform_.Now().seconds);
    const size_t cut = undo.rfind('/');
    const std::string parentPath = cut == std::string::npos ? "."
                                   : cut == 0               ? "/"
                                                            : undo.substr(0, cut);
    const std::string base = cut == std::string::npos ? undo : undo.substr(cut + 1);
    if (base.empty() || base == "." || base == "..") {
      return Status::Invalid(Shown(undo) + ": cannot be made");
    }
    std::unique_ptr<Directory> parent;
    if (Status s = platform_.OpenDirectory(parentPath, &parent); !s.ok()) {
      return Status::NotFound(Shown(undo) + ": cannot be made: " + s.message());
    }
    if (Status s = RefuseInside(*parent, undo); !s.ok()) return s;
    std::string name = base;
    EntryInfo info;
    for (int n = 2; !chosen && platform_.StatAt(*parent, name, false, &info).ok(); ++n) {
      if (n == 100) return Status::Invalid(Shown(undo) + "-*: all taken; give --undo=DIR");
      name = base + "-" + std::to_string(n);
    }
    if (chosen && platform_.StatAt(*parent, name, false, &info).ok()) {
      return Status::Invalid(Shown(undo) + ": exists; the undo tree goes into a new directory");
    }
    if (Status s = platform_.MakeDirectoryAt(*parent, name, 0700); !s.ok()) return s;
    if (Status s = platform_.OpenDirectoryAt(*parent, name, &undoDir_); !s.ok()) return s;
    report_->undoDir = cut == std::string::npos ? name : JoinHostPath(parentPath, name);
    undoManifest_.source = plan_.liveRoot;
    undoManifest_.systemId = IdText(plan_.systemId);
    for (auto& d : plan_.dirs) {
      if (Status s = OpenUndoPlace(*undoDir_, d->livePlace, true, &d->undo); !s.ok()) return s;
      if (d->parent >= 0) continue;
      if (&d == &plan_.dirs.front()) undoManifest_.systemPlace = d->livePlace;
      if (d->node) undoManifest_.nodePlaces.push_back(d->livePlace);
    }
    for (auto& d : plan_.dirs) {
      Attributes a = d->made;
      if (d->live && platform_.StatDirectory(*d->live, &info).ok()) {
        a = {info.mode, info.owner, info.group};
      }
      undoManifest_.entries.push_back({d->livePlace, true, a.mode, a.owner, a.group});
    }
    keysText_ = std::string(kUndoKey) + " " + EscapeBytes(tree_.root) + "\n";
    return WriteUndoManifest();
  }

  Status WriteUndoManifest() {
    return WriteWhole(*undoDir_, kBackupManifestName,
                      FormatBackupManifest(undoManifest_) + keysText_);
  }

  void AddKey(const char* key, const std::string& value) {
    keysText_ += std::string(key) + " " + EscapeBytes(value) + "\n";
  }

  // Names a directory just made in the undo tree's manifest, so that an undo
  // or a rollback removes it again.
  Status MadeDirectory(Directory& made, const std::string& place, const std::string& path,
                       const Attributes& a) {
    report_->madeDirs.push_back(path);
    EntryInfo info;
    if (Status s = platform_.StatDirectory(made, &info); !s.ok()) return s;
    AddKey(kMadeDirectoryKey, IdText(info.id) + " " + place);
    if (Status s = WriteUndoManifest(); !s.ok()) return s;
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
    undoManifest_.entries.push_back(
        {place, false, liveInfo.mode & 07777, liveInfo.owner, liveInfo.group});
    AddKey(kSavedKey, place);
    return WriteUndoManifest();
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
      AddKey(kCreatedKey, f.place);
      if (Status s = WriteUndoManifest(); !s.ok()) return s;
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
    if (wrote.ok()) wrote = platform_.SyncFile(*out);
    if (!wrote.ok()) return PutBackOne(f, step, *out, old, liveInfo, wrote);
    if (f.create) {
      if (Status s = RecordMade(*out, f.place); !s.ok()) return s;
    }
    f.restored = true;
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
    AddKey(kMadeKey, MadeText(made) + " " + place);
    return WriteUndoManifest();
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

  // For an undo tree: the directories the restore being undone made, the
  // deepest first, each removed when it is still that directory and empty;
  // the others are left, with the reason.
  Status RemoveMadeDirectories() {
    std::vector<std::pair<std::string, FileId>> made = tree_.keys.madeDirs;
    std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
      return std::count(a.first.begin(), a.first.end(), '/') >
             std::count(b.first.begin(), b.first.end(), '/');
    });
    for (const auto& [place, id] : made) {
      std::string parentPlace, name;
      SplitPlace(place, &parentPlace, &name);
      const std::string path = JoinHostPath(plan_.liveRoot, place);
      std::unique_ptr<Directory> parent;
      EntryInfo info;
      if (!platform_.OpenDirectory(parentPlace == "." ? plan_.liveRoot
                                                      : JoinHostPath(plan_.liveRoot, parentPlace),
                                   &parent)
               .ok() ||
          !platform_.StatAt(*parent, name, false, &info).ok()) {
        continue;  // gone
      }
      if (info.kind != EntryKind::kDirectory || !(info.id == id)) {
        report_->leftInPlace.push_back(
            {path, "not the directory the restore being undone made (replaced since)"});
        continue;
      }
      if (!platform_.RemoveDirectoryAt(*parent, name).ok()) {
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
  std::unique_ptr<Directory> undoDir_;
  BackupManifest undoManifest_;
  std::string keysText_;  // the undo keys, after the manifest's own lines
};

}  // namespace carrying
}  // namespace restoring

int RestoreReport::Restored() const {
  return int(std::count_if(files.begin(), files.end(),
                           [](const RestoreFile& f) { return f.restored; }));
}

Status ReadRestoreJournal(const std::string& systemDir, std::string* undoTree) {
  Platform& platform = CurrentPlatform();
  std::string host;
  if (Status s = platform.HostPath(systemDir, false, &host); !s.ok()) return s;
  std::unique_ptr<Platform::Directory> dir;
  if (Status s = platform.OpenDirectory(host, &dir); !s.ok()) return s;
  std::string text;
  if (Status s = restoring::carrying::ReadSmall(*dir, kRestoreJournalName,
                                                restoring::carrying::kJournalLimit, &text);
      !s.ok()) {
    return s;
  }
  return restoring::carrying::ParseJournal(text, JoinHostPath(host, kRestoreJournalName),
                                           undoTree);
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
