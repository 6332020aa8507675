// The repair of the name indexes (kovra-check --repair): what can be mended
// without guessing, lost and doubled names (RepairIndexTable), mended under
// an exclusive hold of the whole file after the index was checked read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/check_files.h"
#include "tools/findings.h"

namespace kovra::tools {

// Mends the name index of spec (shown as shown; its slots checked as table
// with the findings found) under an exclusive hold of the whole file, from
// its state then, since another node may have written since it was checked.
// *found becomes what is found after, the changes ("repaired" findings)
// first, and *table the slots as mended. When the index cannot be held for
// writing (no write access, held by another program for the whole wait) or
// changed its length meanwhile, *found and *table stay as checked and a note
// of kind "repair" says why nothing was mended; a write that fails stops the
// repair with a finding. users: the records of USERS.DAT, INT64_MAX when not
// known. Waits by the retry policy.
void MendIndex(const FileSpec& spec, const std::string& shown, int64_t users,
               const ProgressFunction& progress, std::vector<uint8_t>* table,
               std::vector<Finding>* found);

}  // namespace kovra::tools
