// The online backup: every file of an installation copied while its nodes
// go on working, each file under one shared hold of the whole file for the
// length of its copy, so that no record is copied half written; then the
// copy checked as kovra-check checks an installation.
//
// What is copied, and where (the decisions of kovra-backup):
//   - the regular files of the system directory, of MWORK, of every node
//     directory and of its NWORK (InstallationFiles): the files the
//     installation's software shares, including the conference files and the
//     node's own files of any name. Other subdirectories (file areas, door
//     programs) are not data of the installation and are not copied;
//   - the directories keep their places relative to their nearest common
//     ancestor: /srv/bbs/system, /srv/bbs/node1 and /srv/bbs/node2 go to
//     DEST/system, DEST/node1 and DEST/node2; names are spelt as on disk;
//     a file that is a link is copied as the file it leads to, under the
//     link's name and in the link's directory;
//   - each copy gets its source's modification time (to the nanosecond) and
//     permission bits, and is flushed to the disk; the directories get their
//     sources' times once filled;
//   - SYSDAT2.DAT is copied as it is, naming the original system directory,
//     so that a restore puts back exactly what was there (with a stored
//     drive letter, pointing KOVRA_DRIVE_X at the copy runs the copy itself);
//   - every file is consistent in itself; files are copied one after another,
//     so two files may show moments a little apart (a user added between the
//     copies of USERS.DAT and USERS.SPM), which the check of the copy tells.
// DEST must not lie inside the installation, which is judged by identity
// (device and inode of DEST and each of its existing ancestors against the
// installation's directories), not by spelling. DEST must not exist, or be
// an empty directory: a backup never mixes with another one or overwrites
// one, and a failed backup can be removed whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "core/status.h"
#include "findings.h"
#include "site.h"

namespace kovra::tools {

struct BackupReport {
  int files = 0;      // files copied
  int64_t bytes = 0;  // bytes copied
  // The copy's system directory and node directories (host paths under DEST).
  std::string systemDir;
  std::vector<std::string> nodeDirs;
  // The check of the copy (resolveSystemDir false: the copy's SYSDAT2.DAT
  // names the original).
  CheckReport check;
};

// Copies the installation into dest and checks the copy, as described above.
// Fails, having copied nothing, when dest lies inside the installation, exists
// and is not an empty directory, or cannot be made; fails part way, naming
// the file and the reason, when a file cannot be read (another program kept
// it locked for the whole wait, for instance) or written, leaving what was
// copied so far. The check's findings are in report->check, not a failure.
Status BackupInstallation(const Installation& installation, const std::string& dest,
                          const ProgressFunction& progress, BackupReport* report);

}  // namespace kovra::tools
