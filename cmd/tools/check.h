// The check of a whole installation (kovra-check, and the backup's check of
// its copy): every file of the system directory and of the node directories,
// each finding naming the file, the record and what is wrong. Each file is
// read as check_files.h says; the name indexes are mended as repair.h says.
// What is checked, and why the files are held as they are: docs/design.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check_files.h"
#include "tools/findings.h"
#include "tools/formats.h"

namespace kovra::tools {

struct CheckOptions {
  // Mend what can be mended without guessing (the name indexes: see
  // RepairIndexTable); every other finding is only reported. Each index is
  // checked read-only first and held exclusively only when there is
  // something to mend; when it cannot be held for writing (no write access,
  // held by another program), the damage found stays reported as found and a
  // note of kind "repair" says why it was not mended.
  bool repair = false;
  // Whether each node's SYSDAT2.DAT must lead to the system directory
  // checked. A copy made by kovra-backup keeps the original's SYSDAT2.DAT,
  // which names the original, so its check sets false (see
  // Installation::IsBackup): the text is then checked for its form only.
  bool resolveSystemDir = true;
  // At most this many findings of one kind for one file; the rest are
  // counted in one finding of kind "more".
  size_t maxPerKind = 100;
  ProgressFunction progress;
};

struct CheckReport {
  std::vector<Finding> findings;
  int filesChecked = 0;
  int64_t nodeCount = -1;    // SYSDAT1.DAT's nodeCount; -1 when it cannot be read
  int64_t users = -1;        // records of USERS.DAT
  int64_t conferences = -1;  // records of MCONF.DAT
  // Whether nothing is wrong that was not repaired: no damage left and
  // nothing that could not be checked. Notes do not count.
  bool Clean() const;
  // The findings of a severity, repaired ones apart.
  int Count(Severity severity, bool repaired = false) const;
  // The exit code of the tool that made this check, bits as fsck's:
  // cli::kExitMended when damage was mended, cli::kExitDamage when damage is
  // left, cli::kExitFailure when something could not be checked, added up; 0
  // when nothing is wrong (notes do not count).
  int ExitCode() const;
};

// Checks the installation whose system directory is systemDir (an
// installation path or a host path; every file is reached by the path rule
// as the library reaches it) and whose node directories are nodeDirs, and
// returns the findings. Each file is opened for reading only and held whole
// and shared for the length of its read, so it is seen in one consistent
// state; an index a repair mends is then held exclusively while it is read
// again and mended. Waits by the retry policy; a file another program keeps
// locked for the whole wait is an "unchecked" finding, as is one that cannot
// be opened. Writes nothing without options.repair. Starts locking
// (DetectShare) when no one has yet; touches none of the library's global
// record-file objects, SystemDir or NodeDir.
CheckReport CheckInstallation(const std::string& systemDir,
                              const std::vector<std::string>& nodeDirs,
                              const CheckOptions& options = {});

// Checks a copied tree (a backup, an undo tree) against its own system
// directory, never the one its copied SYSDAT2.DAT names: the system
// directory and the nodes lie at systemPlace and nodePlaces below the tree
// ("." for the root itself), reached through reach, a host path that leads
// to the tree's open root (Platform::ReachPath), so that no name on the way
// is looked up again. Findings name the tree as shown instead of reach. As
// CheckInstallation otherwise; writes nothing.
CheckReport CheckCopiedTree(const std::string& reach, const std::string& shown,
                            const std::string& systemPlace,
                            const std::vector<std::string>& nodePlaces,
                            const ProgressFunction& progress);

}  // namespace kovra::tools
