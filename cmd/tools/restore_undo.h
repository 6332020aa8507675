// The restore's undo tree and journal: the tree written as the restore goes
// (a backup tree whose manifest also records which copies are whole and
// what the restore made), the journal in the live system directory that
// names it while the installation is being changed, and the rollback that
// puts the installation back from it.
#pragma once

#include <memory>
#include <string>

#include "kovra/core/locks.h"
#include "tools/restore_backup.h"
#include "tools/restore_plan.h"

namespace kovra::tools::restoring {

inline constexpr const char* kJournalHeader = "kovra-restore-journal 1";
inline constexpr const char* kJournalUndoKey = "undo ";
inline constexpr size_t kJournalLimit = 64 * 1024;
// A length beyond any file's, to hold every byte a file may ever have.
inline constexpr int64_t kAnyLength = int64_t(1) << 62;
// A file this short is written with one write over the old bytes, never
// emptied first: a SYSDAT2.DAT, by which every program (and the next
// restore) finds the installation, is then whole, old or new, whenever the
// restore is killed. No file this short keeps a hole of a whole block.
inline constexpr int64_t kOneWrite = 4096;

// Holds file exclusively from 0 to the larger of its length and atLeast,
// measured again once held and taken afresh when a node changed the length
// meanwhile, so that no node reads a byte of it while it is rewritten.
// Busy, naming the holder where the system tells, when the wait runs out.
Status HoldWholeFile(LockGrants* grants, int64_t atLeast, const std::string& shown,
                     RangeHold* hold, int64_t* length);

// Writes text as name of dir whole under a temporary name, flushed and
// renamed over the last one: a reader finds the old text or the new.
Status WriteWhole(Platform::Directory& dir, const std::string& name, const std::string& text);

// The regular file name of dir, never through a link, at most limit bytes.
Status ReadSmall(Platform::Directory& dir, const std::string& name, size_t limit,
                 std::string* text);

// "20270104T153000Z" for a time in seconds since 1970 (UTC).
std::string UtcStamp(int64_t seconds);
// BACKUP less a ".undo-STAMP[-N]" it ends with, and ".undo-": the start of
// the name of an undo tree of BACKUP.
std::string UndoBase(std::string root);

// Puts the first length bytes of in over out (holes kept), with keep, when
// given, over its first bytes; short files in one write (kOneWrite).
Status PutContent(PlatformFile& in, PlatformFile& out, int64_t length,
                  const std::string* keep = nullptr);

// Gives an open file the owner, group and mode (no set-id or sticky bit).
// A restore run by someone who may not give files away leaves them its own.
Status ApplyAttributes(PlatformFile& file, const Attributes& a);

// The directory at place below root, never through a link; with make, the
// missing ones made, readable by their owner only.
Status OpenUndoPlace(Platform::Directory& root, const std::string& place, bool make,
                     std::unique_ptr<Platform::Directory>* out);

// A place split into its directory's place ("." at the root) and its name.
void SplitPlace(const std::string& place, std::string* dir, std::string* name);

// Puts the live installation below liveRoot back as an undo tree records it:
// every copy recorded whole played back with its owner and mode (a copy
// without that record is never played back: its live file was not
// touched), every file the restore made removed when it is still that file
// by identity, every directory it made removed when still that one and
// empty; each file under an exclusive hold of the whole of it. Needs
// nothing but the undo tree and the live directories, whatever the restored
// files say; done again, it does the same, so that a rollback cut short is
// finished by the next one. Fails at the first file it cannot put back.
Status RollBack(Platform::Directory& undo, const BackupManifest& manifest, const UndoKeys& keys,
                const std::string& liveRoot);

// For an undo tree: the directories the restore being undone made, the
// deepest first, each removed when it is still that directory and empty
// (report->removedDirs); the others are left, with the reason
// (report->leftInPlace).
void RemoveMadeDirectories(const std::string& liveRoot, const UndoKeys& keys,
                           RestoreReport* report);

// The journal in the live system directory: written (undo made absolute),
// flushed, before the first change; removed after the last.
Status WriteJournal(Platform::Directory& systemDir, std::string undo);
Status RemoveJournal(Platform::Directory& systemDir);
// NotFound when there is none; Invalid, naming shown, for one malformed.
Status ReadJournal(Platform::Directory& systemDir, const std::string& shown, std::string* undo);

// The undo tree a restore writes as it goes.
class UndoTree {
 public:
  // Makes it at chosenDir, or (chosenDir empty) beside backupRoot named by
  // UndoBase and the time, -2 and on when that is taken; refused when it
  // would lie inside the installation (by identity, plan's directories), or
  // chosenDir exists. Gives each of plan's directories its place in the
  // tree, writes the first manifest, and tells in *path where it is.
  Status Make(const std::string& chosenDir, const std::string& backupRoot, Plan* plan,
              std::string* path);
  void AddKey(const char* key, const std::string& value);
  void AddEntry(ManifestEntry entry) { manifest_.entries.push_back(std::move(entry)); }
  // The manifest written whole again, with every key added so far.
  Status Write();
  // Everything it records put back (RollBack).
  Status PutBack(const std::string& liveRoot) const;

 private:
  Status RefuseInside(Platform::Directory& start, const std::string& undo, const Plan& plan);
  std::unique_ptr<Platform::Directory> dir_;
  BackupManifest manifest_;
  std::string keys_;  // the undo keys, after the manifest's own lines
  // The manifest's text as far as formatted (its first formattedEntries_
  // entries), so that each Write formats only what was added.
  std::string text_;
  size_t formattedEntries_ = 0;
};

}  // namespace kovra::tools::restoring
