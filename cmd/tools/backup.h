// The online backup (kovra-backup): every file of an installation copied
// while its nodes go on working, the copy checked as kovra-check checks an
// installation, and a manifest left at its root (backup_manifest.h). The
// docs/decisions.md ("The operator's tools") says what is copied and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check.h"
#include "kovra/core/status.h"
#include "tools/findings.h"
#include "tools/site.h"

namespace kovra::tools {

struct BackupReport {
  int files = 0;      // files copied whole
  int64_t bytes = 0;  // their bytes
  // Each a line for people, composed raw (pass it through EscapeControls
  // where it is printed): the entries left out (FIFOs, sockets, devices,
  // links to them or to nothing), and the files copied that the
  // installation's software cannot reach by their names (a backslash in the
  // name, a twin differing only in case).
  std::vector<std::string> notes;
  // Where the system directory and the node directories lie below DEST:
  // places as the manifest writes them ("/" between components, "." for
  // DEST itself).
  std::string systemPlace;
  std::vector<std::string> nodePlaces;
  // The check of the copy, against the copy's own system directory (its
  // SYSDAT2.DAT files still name the original, so they are checked for
  // their form only); its files are named under DEST as given.
  CheckReport check;
  bool manifestWritten = false;
};

// Copies the installation into dest, a host path as given (never read by
// the installation's path rule), checks the copy and writes the manifest.
// The copy is made beside dest under a temporary name (".NAME.partial-N")
// and takes dest's name only once it is whole, checked and flushed, so that
// a backup cut short never looks like one. The files are flushed together,
// once (SyncFileSystem), after the last is copied and before the manifest is
// begun; the manifest is flushed, then named, then the directories' modes and
// times and the manifest's name flushed once more, and only then does the
// tree take dest's name (its parent flushed): a copy killed at any point
// before has no manifest or no name but the temporary one, so it is never
// taken for a backup, and one that has both has every byte on the disk.
// Each file is held under one
// shared lock of the whole file for the length of its copy (waiting by the
// retry policy), so that no record is copied half written; one file at a
// time, so the files are consistent one by one, not with each other. The
// installation is only read. Each directory of it is listed and every entry
// reached by the name listed, through the directory that listed it: regular
// files are copied, a link to one as the file it leads to under the link's
// name when the link rule (link_rule.h) lets this process follow it (else
// only noted, as is an MWORK or NWORK that is such a link); other
// subdirectories left out, FIFOs, sockets and devices never opened, only
// noted. No copy keeps a set-uid or set-gid bit, nor a file its sticky bit;
// directories are made readable by their owner only and get their source's
// permission bits with the sticky bit, no wider, once filled. The manifest
// records each file's and directory's owner, group and mode as they were.
// Fails, having written nothing, when dest lies inside the installation (by
// identity: dest or a directory above it is one of the installation's), is
// a link, is a directory that another user owns or may write, exists and is
// not an empty directory, or cannot be made; fails part way, naming the file
// and the reason, when a file cannot be read (another program kept it locked
// for the whole wait, for instance) or written (the disk full: NoSpace),
// taking the partial copy away again (report->files tells how many files it
// had). The check's findings are in report->check, not a failure.
Status BackupInstallation(const Installation& installation, const std::string& dest,
                          const ProgressFunction& progress, BackupReport* report);

}  // namespace kovra::tools
