// The restore's second room: the plan. Which live directory each directory
// of the backup goes to, as the live installation alone decides; which file
// goes where, with what owner and mode; what differs; and what refuses the
// whole restore before anything is written. Nothing here writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/restore.h"
#include "tools/restore_backup.h"

namespace kovra::tools::restoring {

// What a file or directory the restore writes is given.
struct Attributes {
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
};

// One directory of the backup and the live directory it goes to.
struct PlanDir {
  std::string backupPlace;  // below the backup's root
  std::string backupPath;   // for messages: below BACKUP as given
  std::unique_ptr<Platform::Directory> backup;
  std::string livePlace;    // below the live root, in the live names' spelling
  std::string livePath;     // host path
  std::unique_ptr<Platform::Directory> live;  // null while it is to be made
  int parent = -1;          // for MWORK and NWORK: the directory holding it
  std::string liveName;     // for MWORK and NWORK: its name there
  bool node = false;        // a node directory itself
  Attributes made;          // what it gets when it is made
  std::vector<Platform::DirEntry> liveEntries;
  std::unique_ptr<Platform::Directory> undo;  // its place in the undo tree, once made
};

// What RestoreFile does not say: where each file is reached and what it gets.
struct Step {
  int dir = 0;
  std::string backupName;  // in the backup directory ("" for a removal)
  std::string liveName;    // in the live directory, as listed or to be made
  Attributes recorded;     // the owner, group and mode the backup records
  bool keepSystemDir = false;  // a node's SYSDAT2.DAT: its system directory kept
  MadeFile made;           // for a removal: the file the restore made
};

struct Plan {
  std::string liveRoot;  // host path
  std::unique_ptr<Platform::Directory> systemDir;  // the live system directory
  FileId systemId;
  std::string storedSystemDir;  // as the live node's SYSDAT2.DAT names it
  std::vector<FileId> liveIds;  // every live directory the installation has or is restored into
  std::vector<std::unique_ptr<PlanDir>> dirs;
  std::vector<Step> steps;  // beside RestoreReport::files, in the same order
  PlanDir& Dir(int index) { return *dirs[size_t(index)]; }
};

// The live root and the live system directory, from live alone.
Status FindLiveRoot(const Installation& live, Plan* plan);

// Refuses a backup of another installation unless other: an installation is
// told by its system directory's identity (device and inode), which the
// manifest records; a manifest without one is told by its source path.
Status CheckSameInstallation(const BackupTree& tree, const Plan& plan, bool other);

// Plans the restore of tree into live (after FindLiveRoot), filling
// report->files and plan->steps in the order to restore; fails, having
// written nothing, with the refusals restore.h lists.
Status MakePlan(const BackupTree& tree, const Installation& live, Plan* plan,
                RestoreReport* report);

// For a dry run: marks each file of the plan whose live file holds the
// backup's bytes already (read under a shared hold of the live file).
Status CompareFiles(Plan& plan, RestoreReport* report);

// The files of every directory of the plan (after MakePlan's directories):
// report->files and plan->steps in the order to restore.
Status PlanFiles(const BackupTree& tree, Plan* plan, RestoreReport* report);

// Why someone the recorded owner and mode do not let in could read or write
// the live file that live describes, or "" when no one could: its owner
// (root apart) is not the recorded one, or its mode gives every user or a
// group more than the recorded owner and mode give. The new bytes go into
// that very file, which keeps its identity for the nodes, and a descriptor
// opened before is not shut out by a mode set afterwards.
std::string Exposure(const Platform::EntryInfo& live, const Attributes& recorded);

}  // namespace kovra::tools::restoring
