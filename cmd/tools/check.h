// The check of a whole installation (kovra-check, and the backup's check of
// its copy): every file of the system directory and of the node directories
// given, each read under one shared hold of the whole file, so that each is
// seen in one consistent state while the nodes go on working. It never
// writes, except with repair, which holds the file it mends exclusively.
//
// What it checks (a finding names the file, the record and what is wrong):
//   - every file present, and each a whole number of records long: SYSDAT1.DAT
//     and MWORK with USERS.DAT, USERS.SPM, USERS.SPF, USERS.IDX, ALIAS.IDX,
//     MCONF.DAT, NETWORK.DAT, FAREA.DAT, WHOSON.DAT and M<nnnn>.HDR for every
//     conference of MCONF.DAT; in each node directory SYSDAT2.DAT, NODE.DAT,
//     NWORK (and NWORK\DOORS.TMP when it is there); a name that matches
//     several files ignoring case, which the library refuses, is damage too;
//   - USERS.DAT at most 65534 users, MCONF.DAT at most 32767 conferences, and
//     USERS.SPM exactly one row of MCONF.DAT's count of records per user;
//   - both name indexes exactly 65521 slots, every name reachable from its home
//     slot by the probe rule, no name twice, every user number within
//     USERS.DAT, and no alias shadowed by another user's name (index_check.h);
//   - WHOSON.DAT one record per node (SYSDAT1.DAT's nodeCount, the counter
//     through which every node was numbered), its ring positions within 0 to
//     1023; every NODE.DAT numbered 1 to nodeCount, no number twice;
//   - every header file sorted by key, as the binary search needs;
//   - every node's SYSDAT2.DAT: the system directory terminated, resolvable
//     (see below) and leading to the system directory checked;
//   - text fields with a NUL within their width (damage), and reserved bytes
//     and flags that are not zero (a note: the library zeroes them when it
//     writes the record, so whatever other software keeps there is lost).
// "Resolvable" is judged as the library would use the text: exactly as
// stored, by the path rule (components ignoring case, a drive letter through
// KOVRA_DRIVE_X), naming one existing directory, and short enough that every
// path the library builds under it (the longest is MWORK\NETWORK.DAT) has at
// most 80 characters. A relative system directory is a note: programs find it
// only when started in the right working directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "findings.h"
#include "formats.h"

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
};

// Checks the installation whose system directory is systemDir (an
// installation path or a host path; every file is reached by the path rule
// as the library reaches it) and whose node directories are nodeDirs.
// Starts locking (DetectShare) when no one has yet; touches none of the
// library's global record-file objects, SystemDir or NodeDir. Each file is
// opened for reading only and held while it is read (shared; an index a
// repair mends, exclusive), waiting by the retry policy; a file another
// program keeps locked for the whole wait is an "unchecked" finding, as is
// one that cannot be opened.
CheckReport CheckInstallation(const std::string& systemDir,
                              const std::vector<std::string>& nodeDirs,
                              const CheckOptions& options = {});

// What the check finds in count records of format (bytes holds them one
// after another; a trailing partial record is not looked at), the first of
// them being record firstRecord of file: text fields without NUL (damage, one
// finding each) and reserved bytes or flags not zero (one note per field for
// the lot, naming the first record). Pure: for tests and fuzzers.
std::vector<Finding> AnalyseRecords(const RecordFormat& format, const uint8_t* bytes,
                                    size_t size, const std::string& file,
                                    int64_t firstRecord = 1);

// What is wrong with the keys of a header file's records (size bytes): every
// record whose key is below the key of the record before it. Pure.
std::vector<Finding> AnalyseHeaderKeys(const uint8_t* bytes, size_t size,
                                       const std::string& file, int64_t firstRecord = 1,
                                       int32_t previousKey = INT32_MIN);

}  // namespace kovra::tools
