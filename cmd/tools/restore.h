// kovra-restore: a backup tree made by kovra-backup put back into a live
// installation while its nodes run, with what it replaces kept aside in an
// undo tree that is itself a backup tree. What goes where, and why each file
// is written in place under one hold at a time, is in docs/design.md ("The
// tools' holds").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check.h"
#include "kovra/core/status.h"
#include "tools/findings.h"
#include "tools/site.h"

namespace kovra::tools {

// The record a restore leaves in the live system directory while it changes
// the installation, naming its undo tree: a restore cut short (killed, the
// machine stopped) leaves it, and the next kovra-restore rolls that restore
// back from its undo tree before it does anything else; kovra-check reports
// it as damage.
inline constexpr const char* kRestoreJournalName = "kovra-restore.journal";

// The undo tree that the journal in the system directory systemDir (an
// installation path, as kovra-check takes it) names: Ok with *undoTree;
// NotFound when there is no journal; Invalid for one that cannot be read.
Status ReadRestoreJournal(const std::string& systemDir, std::string* undoTree);

struct RestoreOptions {
  // Where the undo tree is made; empty for the default: beside the backup,
  // named after it and the time it is made, BACKUP.undo-20270104T153000Z
  // (for an undo tree, its own name less its ".undo-..." part: undoing an
  // undo is one more restore of the same backup's line). It must not exist,
  // and must not lie inside the installation.
  std::string undoDir;
  bool dryRun = false;  // plan and report; change nothing, make no undo tree
  // Takes a backup of another installation (restore.cc says how one is
  // told), which is otherwise refused.
  bool otherInstallation = false;
  ProgressFunction progress;
};

struct RestoreFile {
  std::string backupPath;  // the file in the backup (below BACKUP as given)
  std::string livePath;    // host path of the live file, as found or to be made
  std::string place;       // below the live root ("system/MWORK/USERS.DAT")
  bool create = false;     // no live file: made with the recorded owner and mode
  // A file that the restore being undone made, removed by this undo (its
  // content kept in this run's undo tree); backupPath is then empty.
  bool remove = false;
  int64_t bytes = 0;       // the backup file's length (0 for one removed)
  int64_t replaced = 0;    // the live file's length before (0 for one made)
  // For a dry run: whether the live file holds the backup's bytes already.
  bool same = false;
  bool restored = false;   // done: replaced, made or removed (and not put back)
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
  // The undo tree of an interrupted restore that this run found in the
  // journal (and, unless a dry run, rolled back instead of restoring).
  std::string interrupted;
  // Set when this run changed files and then put every one of them back.
  bool rolledBack = false;
  CheckReport backupCheck;  // the backup tree's check, before anything is done
  CheckReport liveCheck;    // the live installation's, after the restore
  int Restored() const;
};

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
//
// Restores the backup at backupRoot into live, all or nothing.
//
// Where: the live installation alone decides. The live root is the nearest
// directory holding live's system directory and node directories; the
// backup's system place must name the live system directory's place below
// it (ignoring case), each node place a live node directory, or a node
// directory the live root lacks, which is made there. Each regular file of
// a backup directory, its MWORK and its NWORK goes to the same name in the
// matching live directory, matched in its listing ignoring case and reached
// through that directory's descriptor by the name listed, never through a
// link. A node's SYSDAT2.DAT keeps naming the live system directory.
//
// Before anything is changed it fails, report->files holding the plan so
// far, when: the manifest is missing or malformed; the backup does not
// check clean (findings in report->backupCheck; an undo tree, the state
// before a restore whatever it was, is not refused for them); the backup is
// of another installation and options.otherInstallation is not set; a file
// of the backup or a live file it would replace is a link or not a regular
// file, matches several names ignoring case, or two backup names reach one
// live file; a live file lets in someone the backup's recorded owner and
// mode do not (another user owns it, or its mode lets others read or write
// it); the layouts do not match; the undo tree cannot be made.
//
// How: files are written one at a time in the order of the live paths,
// each in place under one exclusive byte-range hold of the whole file (old
// and new length) while its current content is copied into the undo tree,
// flushed and recorded there as whole, and the new content written (holes
// kept), given the recorded owner, group and mode (never a set-id bit);
// never two holds at once. The live files are flushed together, once for
// each file system they lie on, after the last is written and before the
// journal is removed: a restore killed or stopped by a crash before that
// still has its journal, and every file it may have touched has its copy
// flushed and recorded whole first, so the next run rolls it back. The journal (kRestoreJournalName) is in
// the system directory from before the first change until the last.
//
// Restoring an undo tree plays back only the copies it records as whole,
// and removes, each under an exclusive hold of the whole file after saving
// it into this run's undo tree, the files the restore being undone made,
// when each is still that file (identity, length and time); then the
// directories it made, when each is still that directory and empty. Any
// other is left and listed in report->leftInPlace.
//
// When it cannot finish (a hold not granted within the wait, a full disk, a
// failed write), it puts back everything it had changed, each file under
// the same kind of hold, and fails saying so (report->rolledBack); the
// installation is then as it was. A journal found at the start is rolled
// back the same way, and the run then fails without restoring
// (report->interrupted) so that the operator sees the installation as it
// was first. On success report->liveCheck holds the check of the
// installation afterwards.
Status RestoreInstallation(const std::string& backupRoot, const Installation& live,
                           const RestoreOptions& options, RestoreReport* report);

}  // namespace kovra::tools
