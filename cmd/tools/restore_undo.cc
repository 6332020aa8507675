/*
 * Records what is needed to take a restore back, and takes it back when asked. UndoTree::Make
 * builds a directory tree that mirrors the plan's live places and writes its manifest; AddKey and
 * Write then extend that manifest, and PutBack hands its keys to RollBack, which rewrites the
 * saved files and removes what was made. A journal in the system directory holds the undo tree's
 * path, so that another run can find it. RollBack changes existing live files only under the
 * exclusive lock that HoldWholeFile takes.
 */
#include "tools/restore_undo.h"

#include <algorithm>
#include <utility>

#include "kovra/core/locks.h"
#include "tools/formats.h"
#include "tools/text.h"
#include "kovra/util/copy_file.h"

namespace kovra::tools {
namespace restoring {

using Directory = Platform::Directory;
using EntryInfo = Platform::EntryInfo;
using EntryKind = Platform::EntryKind;


// Who keeps [0, length) of file from being held in mode, as
// ", held by process 4242 (bbs-node)", or "" when the system cannot tell.
namespace undoing {
std::string HolderOf(PlatformFile& file, int64_t length, LockMode mode) {
  LockInfo holder;
  // The blocker may be gone by the time it is asked for, or have no usable process number; the
  // caller's message then simply ends without it.
  if (!file.FindBlocker(0, length, mode, &holder).ok() || holder.pid <= 0) return "";
  std::string who = ", held by process " + std::to_string(holder.pid);
  if (!holder.program.empty()) who += " (" + holder.program + ")";
  return who;
}
}  // namespace undoing

// Holds file exclusively from 0 to the larger of its length and atLeast,
// measured again once held and taken afresh when a node changed the length
// meanwhile, so that no node reads a byte of it while it is rewritten.
Status HoldWholeFile(LockGrants* grants, int64_t atLeast, const std::string& shown,
                     RangeHold* hold, int64_t* length) {
  PlatformFile& file = *grants->File();
  // With length 1000 and atLeast 1500 the first 1500 bytes are locked. If the length reads 1200
  // once held, the lock is dropped and the next round starts from 1200. On success *length is the
  // value confirmed under the lock; eight rounds keep a file that never settles from blocking the
  // run.
  for (int round = 0; round < 8; ++round) {
    if (Status s = file.Size(length); !s.ok()) return s;
    const int64_t span = std::max<int64_t>(std::max(*length, atLeast), 1);
    *hold = RangeHold(grants, 0, span, {LockMode::kExclusive, LockMode::kExclusive});
    if (!hold->ok()) {
      // Only a busy lock has a holder worth naming; any other failure means that locking itself
      // does not work on this file.
      if (hold->outcome() == LockOutcome::kBusy) {
        return Status::Busy(Shown(shown) + ": kept locked by another program" +
                            undoing::HolderOf(file, span, LockMode::kExclusive));
      }
      return Status::NoLocking(Shown(shown) + ": cannot be locked");
    }
    int64_t again = 0;
    if (Status s = file.Size(&again); !s.ok()) return s;
    if (again == *length) return Status::Ok();
    // Released by hand because the assignment above builds the new hold before it replaces the old
    // one, so two holds on one file would overlap.
    hold->Release();
  }
  return Status::Busy(Shown(shown) + ": kept changing length while it was locked");
}

// Written whole under a temporary name, flushed and renamed over the last
// one, so that a reader finds the old text or the new one, never part.
Status WriteWhole(Directory& dir, const std::string& name, const std::string& text) {
  Platform& platform = CurrentPlatform();
  // Kept in the same directory, since a rename cannot cross file systems.
  const std::string temporary = name + ".new";
  (void)platform.RemoveAt(dir, temporary);  // left by a run cut short
  std::unique_ptr<PlatformFile> file;
  if (Status s = platform.CreateFileAt(dir, temporary, 0600, &file); !s.ok()) return s;
  size_t done = 0;
  Status s = file->WriteAt(0, text.data(), text.size(), &done);
  // The text is flushed before the rename and the directory after it. In the other order a crash
  // could leave the final name on a file whose content never reached the disk.
  if (s.ok()) s = platform.SyncFile(*file);
  file.reset();
  if (s.ok()) s = platform.RenameAt(dir, temporary, name);
  if (s.ok()) s = platform.SyncDirectory(dir);
  // When only the directory flush failed, the rename has already taken the temporary name and this
  // finds nothing, which is why its result is ignored.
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
  // Tested before the string is sized, so that a huge file under this name cannot claim the
  // memory.
  if (size < 0 || uint64_t(size) > limit) {
    return Status::Invalid(file->HostPath() + ": longer than a journal is");
  }
  text->assign(size_t(size), '\0');
  size_t done = 0;
  if (Status s = file->ReadAt(0, text->data(), text->size(), &done); !s.ok()) return s;
  // The file may shrink between measuring and reading; the text is cut to what was read instead of
  // ending in zero bytes.
  text->resize(done);
  return Status::Ok();
}

// Expects the header line, then a five-byte key with the escaped path up to the next newline. With
// the first newline at 20 and the second at 40, the path is the 14 bytes from 26 on. Text after
// the second newline is ignored.
Status ParseJournal(const std::string& text, const std::string& shown, std::string* undo) {
  const size_t line = text.find('\n');
  const size_t end = text.find('\n', line == std::string::npos ? 0 : line + 1);
  // The test for a missing first newline must stand before the uses of line + 1. A path that is
  // empty or holds a zero byte is refused, as the system would end the name at that byte.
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
  // Traced for 1799076600: 20822 days and 55800 seconds, which is 15:30:00. The shifted day count
  // is 740290, so era is 5, doe 9805, yoe 26 and doy 309; mp 10 gives day 4 and month 1, and the
  // year becomes 26 + 2000 + 1 = 2027.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division rounds toward zero, so -1 gives day 0 and rest -1; this turns it into day -1 and
  // 86399, the last second of 1969.
  if (rest < 0) rest += 86400, --days;
  // Civil date from a day count (the proleptic Gregorian calendar).
  days += 719468;
  // An era is 400 years or 146097 days, counted from a 1 March. The leap day thus falls at the
  // very end of a year and needs no special case.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // Years here begin in March, so January and February belong to the next calendar year.
  const int64_t year = yoe + era * 400 + (month <= 2);
  auto two = [](int64_t v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); };
  return std::to_string(year) + two(month) + two(day) + "T" + two(rest / 3600) +
         two(rest / 60 % 60) + two(rest % 60) + "Z";
}

// BACKUP less a ".undo-STAMP[-N]" it ends with, and ".undo-".
std::string UndoBase(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // "/b/day.undo-20270104T153000Z-2" gives "/b/day.undo-", so undoing an undo does not pile up
  // stamps. The mark counts only in the last component; one in a parent directory's name stays.
  const size_t slash = root.rfind('/');
  const size_t at = root.rfind(".undo-");
  if (at != std::string::npos && (slash == std::string::npos || at > slash) &&
      root.size() >= at + 6 + 16 && root[at + 6 + 8] == 'T' && root[at + 6 + 15] == 'Z') {
    root.resize(at);
  }
  return root + ".undo-";
}

// Puts the first length bytes of in over out (its holes kept), with keep,
// when given, written over its first bytes: what the live file gets.
Status PutContent(PlatformFile& in, PlatformFile& out, int64_t length,
                  const std::string* keep) {
  // Long content is copied first and keep laid over it afterwards; shorter content is put together
  // in memory, so that one write carries both. In both branches a keep longer than the content is
  // not written at all.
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
  // Found before anything is written, so out still has its old content when this fails.
  if (got < bytes.size()) {
    return Status::EndOfFile(in.HostPath() + ": became shorter while it was copied");
  }
  if (keep != nullptr && bytes.size() >= keep->size()) bytes.replace(0, keep->size(), *keep);
  if (Status s = out.WriteAt(0, bytes.data(), bytes.size(), &done); !s.ok()) return s;
  // Cuts the tail of a longer old file: 900 bytes put over 1200 leave 900.
  return out.Truncate(length);
}

// Gives an open file the owner, group and mode (no set-id or sticky bit).
// A restore run by someone who may not give files away leaves them its own.
Status ApplyAttributes(PlatformFile& file, const Attributes& a) {
  Platform& platform = CurrentPlatform();
  const Status owner = platform.SetFileOwner(file, a.owner, a.group);
  // Only a refusal for lack of permission, to a user other than 0, is let pass; the mode is still
  // set then. Any other failure is returned before the mode changes.
  if (!owner.ok() && !(owner.IsPermissionDenied() && platform.RunningUser() != 0)) {
    return owner;
  }
  return platform.SetFileMode(file, a.mode & 0777);
}

Status OpenUndoPlace(Directory& root, const std::string& place, bool make,
                     std::unique_ptr<Directory>* out) {
  Platform& platform = CurrentPlatform();
  std::unique_ptr<Directory> at;
  // Opens a handle of its own, because the caller keeps root while *out is handed over, even when
  // there is no part to descend into.
  if (Status s = platform.OpenDirectoryAt(root, ".", &at); !s.ok()) return s;
  for (const std::string& part : PlaceParts(place)) {
    if (make) {
      // Places share parents, so "a/c" finds "a" already made for "a/b". A failure counts only if
      // nothing has that name; if what is there is not a directory, the open below reports it.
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

// "a/b/c.dat" gives "a/b" and "c.dat"; "c.dat" gives "." and "c.dat".
void SplitPlace(const std::string& place, std::string* dir, std::string* name) {
  const size_t cut = place.rfind('/');
  *dir = cut == std::string::npos ? "." : place.substr(0, cut);
  *name = cut == std::string::npos ? place : place.substr(cut + 1);
}

// Works in three passes: saved files get their old content back, made files are removed, then made
// directories, which have to be empty by then. An error in the first two passes ends the rollback
// where it stands.
Status RollBack(Directory& undo, const BackupManifest& manifest, const UndoKeys& keys,
                const std::string& liveRoot) {
  Platform& platform = CurrentPlatform();
  auto liveDir = [&](const std::string& place, std::unique_ptr<Directory>* dir) {
    return platform.OpenDirectory(place == "." ? liveRoot : JoinHostPath(liveRoot, place), dir);
  };
  // The latest saved goes back first, the reverse of the order in which they were recorded.
  for (auto it = keys.saved.rbegin(); it != keys.saved.rend(); ++it) {
    std::string dirPlace, name;
    SplitPlace(*it, &dirPlace, &name);
    std::unique_ptr<Directory> from, to;
    std::unique_ptr<PlatformFile> in, out;
    EntryInfo info;
    if (Status s = OpenUndoPlace(undo, dirPlace, false, &from); !s.ok()) return s;
    // The saved copy is opened before the live file, so a missing copy ends the rollback before
    // this live file is opened or created.
    if (Status s = platform.OpenFileAt(*from, name, false, &in, &info); !s.ok()) return s;
    if (Status s = liveDir(dirPlace, &to); !s.ok()) return s;
    Status open = platform.OpenFileForUpdateAt(*to, name, &out, &info);
    // A live file that is gone is made again, closed to others until ApplyAttributes gives it the
    // recorded mode.
    if (open.IsNotFound()) open = platform.CreateFileAt(*to, name, 0600, &out);
    if (!open.ok()) return open;
    int64_t length = 0, old = 0;
    if (Status s = in->Size(&length); !s.ok()) return s;
    LockGrants grants(out.get(), true);
    grants.SetRecordSize(FormatOfFile(name).recordSize);
    RangeHold hold;
    // The saved length is passed as the minimum, so that the bytes about to be written past the
    // present end are locked as well.
    if (Status s = HoldWholeFile(&grants, length, out->HostPath(), &hold, &old); !s.ok()) {
      return s;
    }
    if (Status s = PutContent(*in, *out, length); !s.ok()) return s;
    if (const ManifestEntry* e = manifest.Find(*it); e && !e->directory) {
      if (Status s = ApplyAttributes(*out, {e->mode, e->owner, e->group}); !s.ok()) return s;
    }
    FileTime time;
    // Comes after the content, since writing would move the time again. A time that cannot be set
    // is no reason to fail.
    if (in->GetModTime(&time).ok()) (void)out->SetModTime(time);
    if (Status s = platform.SyncFile(*out); !s.ok()) return s;
  }
  for (const auto& [place, made] : keys.made) {
    // The first pass has just put the old content into this place; removing it would lose the file
    // that was saved.
    if (keys.Saved(place)) continue;
    std::string dirPlace, name;
    SplitPlace(place, &dirPlace, &name);
    std::unique_ptr<Directory> dir;
    if (!liveDir(dirPlace, &dir).ok()) continue;  // gone with its directory
    std::unique_ptr<PlatformFile> file;
    EntryInfo info;
    const Status open = platform.OpenFileForUpdateAt(*dir, name, &file, &info);
    // A file with another identity was put there by someone else since and is left alone. The
    // identity is read only after a successful open, as info is not filled otherwise.
    if (open.IsNotFound() || (open.ok() && !(info.id == made.id)) || open.IsInvalid()) continue;
    if (!open.ok()) return open;
    LockGrants grants(file.get(), true);
    RangeHold hold;
    int64_t length = 0;
    // Taking the lock first means that a file another program still holds locked ends in Busy
    // instead of being removed under it.
    if (Status s = HoldWholeFile(&grants, kAnyLength, file->HostPath(), &hold, &length);
        !s.ok()) {
      return s;
    }
    if (Status s = platform.RemoveAt(*dir, name); !s.ok()) return s;
    (void)platform.SyncDirectory(*dir);
  }
  std::vector<std::pair<std::string, FileId>> dirs = keys.madeDirs;
  // Deepest first, judged by the number of slashes: "a/b/c" must go before "a/b", which is not
  // empty until then.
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
    // A directory that holds other files cannot be removed and simply stays; that is no error
    // here.
    if (platform.RemoveDirectoryAt(*parent, name).ok()) (void)platform.SyncDirectory(*parent);
  }
  return Status::Ok();
}

// Takes away made directories as the last pass of RollBack does, but tells the report which were
// removed and which were left, and why. It returns no status, as a directory left behind does not
// spoil the undo.
void RemoveMadeDirectories(const std::string& liveRoot, const UndoKeys& keys,
                           RestoreReport* report) {
  Platform& platform = CurrentPlatform();
  std::vector<std::pair<std::string, FileId>> made = keys.madeDirs;
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
    return std::count(a.first.begin(), a.first.end(), '/') >
           std::count(b.first.begin(), b.first.end(), '/');
  });
  for (const auto& [place, id] : made) {
    std::string parentPlace, name;
    SplitPlace(place, &parentPlace, &name);
    const std::string path = JoinHostPath(liveRoot, place);
    std::unique_ptr<Directory> parent;
    EntryInfo info;
    if (!platform.OpenDirectory(parentPlace == "." ? liveRoot
                                                    : JoinHostPath(liveRoot, parentPlace),
                                 &parent)
             .ok() ||
        !platform.StatAt(*parent, name, false, &info).ok()) {
      continue;  // gone
    }
    // Compared by identity, as a directory of the same name may have been made since and belong to
    // someone else.
    if (info.kind != EntryKind::kDirectory || !(info.id == id)) {
      report->leftInPlace.push_back(
          {path, "not the directory the restore being undone made (replaced since)"});
      continue;
    }
    if (!platform.RemoveDirectoryAt(*parent, name).ok()) {
      report->leftInPlace.push_back(
          {path, "a directory the restore being undone made, not empty now"});
      continue;
    }
    (void)platform.SyncDirectory(*parent);
    report->removedDirs.push_back(path);
  }
}

// Needs a path that is not empty, as its first character is read. Once this returns Ok, the
// journal and its name have both been flushed.
Status WriteJournal(Directory& systemDir, std::string undo) {
  if (undo.front() != '/') {
    // A later run may start in another directory, where a relative path would lead elsewhere.
    std::string cwd;
    if (Status s = CurrentPlatform().WorkingDirectory(&cwd); !s.ok()) return s;
    undo = JoinHostPath(cwd, undo);
  }
  const std::string text =
      std::string(kJournalHeader) + "\n" + kJournalUndoKey + EscapeBytes(undo) + "\n";
  // The journal lives in the installation: made unnamed and named only once
  // whole and flushed, a restore killed while writing it leaves nothing there
  // (nothing live is touched before it is named).
  Platform& platform = CurrentPlatform();
  std::unique_ptr<PlatformFile> file;
  const Status unnamed = platform.CreateUnnamedFileAt(systemDir, 0600, &file);
  // Where the file system cannot make unnamed files, a temporary name and a rename serve instead.
  if (unnamed.IsUnsupported()) return WriteWhole(systemDir, kRestoreJournalName, text);
  if (!unnamed.ok()) return unnamed;
  size_t done = 0;
  Status s = file->WriteAt(0, text.data(), text.size(), &done);
  // A short write must stop here, because the link below would give a cut-off journal its final
  // name.
  if (s.ok() && done != text.size()) s = Status::IoError("the journal was written short");
  if (s.ok()) s = platform.SyncFile(*file);
  if (s.ok()) s = platform.LinkFileAt(*file, systemDir, kRestoreJournalName);
  if (s.ok()) s = platform.SyncDirectory(systemDir);
  return s;
}

Status RemoveJournal(Directory& systemDir) {
  Platform& platform = CurrentPlatform();
  const Status s = platform.RemoveAt(systemDir, kRestoreJournalName);
  // A journal that is already gone counts as removed, so this can be repeated; the directory is
  // flushed in that case too.
  if (!s.ok() && !s.IsNotFound()) return s;
  return platform.SyncDirectory(systemDir);
}

Status ReadJournal(Directory& systemDir, const std::string& shown, std::string* undo) {
  std::string text;
  if (Status s = ReadSmall(systemDir, kRestoreJournalName, kJournalLimit, &text); !s.ok()) {
    return s;
  }
  return ParseJournal(text, shown, undo);
}

// Refuses an undo tree inside the installation: the directory it is made
// in, or one above it up to the root, is one of the installation's.
Status UndoTree::RefuseInside(Directory& start, const std::string& undo, const Plan& plan) {
  // Climbs by ".." and compares identities, not paths, so a symbolic link or another spelling of
  // the path cannot hide that the place is inside.
  Platform& platform = CurrentPlatform();
  std::unique_ptr<Directory> held;
  Directory* at = &start;
  for (int depth = 0; depth < 4096; ++depth) {
    EntryInfo info;
    if (Status s = platform.StatDirectory(*at, &info); !s.ok()) return s;
    if (info.id == plan.systemId ||
        std::find(plan.liveIds.begin(), plan.liveIds.end(), info.id) !=
            plan.liveIds.end()) {
      return Status::Invalid(Shown(undo) + ": lies inside the installation");
    }
    std::unique_ptr<Directory> up;
    if (Status s = platform.OpenDirectoryAt(*at, "..", &up); !s.ok()) return s;
    EntryInfo above;
    if (Status s = platform.StatDirectory(*up, &above); !s.ok()) return s;
    // The root's ".." is the root itself, so two equal identities in a row end the climb.
    if (above.id == info.id) return Status::Ok();  // the root
    // held owns the directory that at points to. It is replaced only after the next one up has
    // been opened through it.
    held = std::move(up);
    at = held.get();
  }
  return Status::Invalid(Shown(undo) + ": lies too deep to be judged");
}

// An empty chosenDir means that a name is formed from the backup's path and the time. The backup
// root, the plan's identities and its live places must already be known; each planned directory
// gets its undo handle here.
Status UndoTree::Make(const std::string& chosenDir, const std::string& backupRoot, Plan* plan,
                    std::string* path) {
Platform& platform = CurrentPlatform();
  std::string undo = chosenDir;
  while (undo.size() > 1 && undo.back() == '/') undo.pop_back();
  const bool chosen = !undo.empty();
  if (!chosen) undo = UndoBase(backupRoot) + UtcStamp(platform.Now().seconds);
  // "t/u" is made in "t", "u" in "." and "/u" in "/".
  const size_t cut = undo.rfind('/');
  const std::string parentPath = cut == std::string::npos ? "."
                                 : cut == 0               ? "/"
                                                          : undo.substr(0, cut);
  const std::string base = cut == std::string::npos ? undo : undo.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") {
    return Status::Invalid(Shown(undo) + ": cannot be made");
  }
  std::unique_ptr<Directory> parent;
  if (Status s = platform.OpenDirectory(parentPath, &parent); !s.ok()) {
    return Status::NotFound(Shown(undo) + ": cannot be made: " + s.message());
  }
  // Judged on the opened parent before anything is made, so a refusal leaves no directory behind
  // in the installation.
  if (Status s = RefuseInside(*parent, undo, *plan); !s.ok()) return s;
  std::string name = base;
  EntryInfo info;
  // Tries the plain name, then "-2" up to "-99". A chosen name is never altered; it is refused
  // just below if it exists.
  for (int n = 2; !chosen && platform.StatAt(*parent, name, false, &info).ok(); ++n) {
    if (n == 100) return Status::Invalid(Shown(undo) + "-*: all taken; give --undo=DIR");
    name = base + "-" + std::to_string(n);
  }
  if (chosen && platform.StatAt(*parent, name, false, &info).ok()) {
    return Status::Invalid(Shown(undo) + ": exists; the undo tree goes into a new directory");
  }
  if (Status s = platform.MakeDirectoryAt(*parent, name, 0700); !s.ok()) return s;
  if (Status s = platform.OpenDirectoryAt(*parent, name, &dir_); !s.ok()) return s;
  *path = cut == std::string::npos ? name : JoinHostPath(parentPath, name);
  manifest_.source = plan->liveRoot;
  manifest_.systemId = IdText(plan->systemId);
  for (auto& d : plan->dirs) {
    if (Status s = OpenUndoPlace(*dir_, d->livePlace, true, &d->undo); !s.ok()) return s;
    // Directories below another planned one are not listed as places of their own; the first
    // planned directory gives the system place.
    if (d->parent >= 0) continue;
    if (&d == &plan->dirs.front()) manifest_.systemPlace = d->livePlace;
    if (d->node) manifest_.nodePlaces.push_back(d->livePlace);
  }
  for (auto& d : plan->dirs) {
    // The undo tree's directories are made 0700, so the manifest records the live directory's real
    // mode and owner, or the planned ones where none exists yet.
    Attributes a = d->made;
    if (d->live && platform.StatDirectory(*d->live, &info).ok()) {
      a = {info.mode, info.owner, info.group};
    }
    manifest_.entries.push_back({d->livePlace, true, a.mode, a.owner, a.group});
  }
  keys_ = std::string(kUndoKey) + " " + EscapeBytes(backupRoot) + "\n";
  return Write();
}

// Keeps the formatted text between calls: with 3 entries formatted and 5 present, only the last
// two are added. An entry changed after it was formatted would therefore not reach the file. The
// keys follow the entries, and the whole is replaced in one rename.
Status UndoTree::Write() {
  // The manifest's own lines do not change once made; its entries only grow.
  if (text_.empty() || formattedEntries_ > manifest_.entries.size()) {
    text_ = FormatBackupManifest(manifest_);
    formattedEntries_ = manifest_.entries.size();
  }
  for (; formattedEntries_ < manifest_.entries.size(); ++formattedEntries_) {
    text_ += FormatManifestEntry(manifest_.entries[formattedEntries_]);
  }
  return WriteWhole(*dir_, kBackupManifestName, text_ + keys_);
}

// Changes only the text in memory; the key reaches the disk with the next Write.
void UndoTree::AddKey(const char* key, const std::string& value) {
  keys_ += std::string(key) + " " + EscapeBytes(value) + "\n";
}

// Parses the keys from memory, so it also covers those added since the last Write.
Status UndoTree::PutBack(const std::string& liveRoot) const {
  UndoKeys keys;
  if (Status s = ReadUndoKeys(keys_, &keys); !s.ok()) return s;
  return RollBack(*dir_, manifest_, keys, liveRoot);
}

}  // namespace restoring

// For callers that know only the system directory: resolves it to a host path, which also serves
// to name the journal in error messages.
Status ReadRestoreJournal(const std::string& systemDir, std::string* undoTree) {
  Platform& platform = CurrentPlatform();
  std::string host;
  if (Status s = platform.HostPath(systemDir, false, &host); !s.ok()) return s;
  std::unique_ptr<Platform::Directory> dir;
  if (Status s = platform.OpenDirectory(host, &dir); !s.ok()) return s;
  return restoring::ReadJournal(*dir, JoinHostPath(host, kRestoreJournalName), undoTree);
}

}  // namespace kovra::tools
