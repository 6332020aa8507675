// kovra-restore: a backup tree made by kovra-backup put back into a live
// installation while its nodes run, with what it replaces kept aside in an
// undo tree that is itself a backup tree. What goes where, and why each file
// is written in place under one hold at a time, is in docs/design.md ("The
// tools' holds").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "core/status.h"
#include "findings.h"
#include "site.h"

namespace kovra::tools {

struct RestoreOptions {
  // Where the undo tree is made; empty for the default: beside the backup,
  // BACKUP.undo, or BACKUP.undo.2 ... when that is taken. It must not exist
  // or be empty, and must not lie inside the installation.
  std::string undoDir;
  bool dryRun = false;  // plan and report; change nothing, make no undo tree
  ProgressFunction progress;
};

struct RestoreFile {
  std::string backupPath;  // the file in the backup (below BACKUP as given)
  std::string livePath;    // host path of the live file, as found or to be made
  std::string place;       // below the roots ("system/MWORK/USERS.DAT")
  bool create = false;     // no live file: made with the backup's permission bits
  // A file that the restore being undone made, removed by this undo (its
  // content kept in this run's undo tree); backupPath is then empty.
  bool remove = false;
  int64_t bytes = 0;       // the backup file's length (0 for one removed)
  int64_t replaced = 0;    // the live file's length before (0 for one made)
  bool restored = false;   // done: replaced, made or removed
};

// A file that the restore being undone made and that the undo leaves, with
// the reason (it is not the file that restore made, or it was never made).
struct LeftFile {
  std::string livePath;
  std::string reason;
};

struct RestoreReport {
  std::vector<RestoreFile> files;  // in the order restored
  std::vector<std::string> madeDirs;  // live directories that had to be made
  // For an undo: the directories the restore being undone made, removed.
  std::vector<std::string> removedDirs;
  std::string undoDir;             // the undo tree made, or "" (dry run, none yet)
  bool undoOfRestore = false;      // the backup is an undo tree of a restore
  std::vector<LeftFile> leftInPlace;
  CheckReport backupCheck;  // the backup tree's check, before anything is done
  CheckReport liveCheck;    // the live installation's, after the restore
  int Restored() const;
};

// Restores the backup at backupRoot into live. Each regular file of a
// backup directory, its MWORK and its NWORK goes to the same name in the
// matching live directory (the manifest's places below the live root, the
// live system directory less the system place), matched in its listing
// ignoring case and reached through that directory's descriptor by the name
// listed, never through a link. Files are written one at a time in the order
// of the live paths, each in place under one exclusive byte-range hold of the
// whole file (old and new length) while its current content goes to the undo
// tree and is flushed, the new content is written, the length set and the
// file flushed; never two holds at once. Before anything is changed it fails (report->files holding the plan so far):
//   the manifest is missing or malformed; the backup does not check clean
//   (findings in report->backupCheck; notes are fine; an undo tree, whose
//   purpose is the state before a restore whatever it was, is not refused
//   for them); a file of the backup or a live file it would replace is a
//   link or not a regular file, or matches several names ignoring case; the
//   layouts do not match; the undo tree cannot be made.
// Restoring an undo tree also removes, each under an exclusive hold of the
// whole file and after saving it into this run's undo tree, the files that
// the restore being undone made (its manifest's "made" lines), when each is
// still that file (identity, length and time); then the directories it made,
// when each is still that directory and empty (report->removedDirs). Any
// other is left and listed in report->leftInPlace.
// Part way it stops at the first file that cannot be restored (another
// program kept it locked for the whole wait, a full disk): report->files
// says which were restored and which not, report->undoDir where the undo
// tree is (the file cut short has its old content there). On success
// report->liveCheck holds the check of the installation afterwards.
Status RestoreInstallation(const std::string& backupRoot, const Installation& live,
                           const RestoreOptions& options, RestoreReport* report);

}  // namespace kovra::tools
