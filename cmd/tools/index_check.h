// The check and the repair of a name index (USERS.IDX, ALIAS.IDX) over its
// bytes in memory: the table is read once, in large pieces under one hold of
// the whole file, and analysed here; the repair writes each slot it changes
// through a function the caller gives. Both work on any bytes at all, so a
// fuzzer can call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kovra/core/status.h"
#include "tools/findings.h"

namespace kovra::tools {

// What one index holds and what is wrong with it.
struct IndexAnalysis {
  std::vector<Finding> findings;
  int32_t names = 0;  // occupied slots
};

// Analyses the slots of table (size bytes; slots beyond size, and a trailing
// partial slot, count as empty, as a lookup takes them) of the index file
// `file`, whose user numbers must lie within 1 to users. Finds, by the
// lookup's own probe rule: names that no lookup reaches because an empty slot
// lies between their home slot and them (unreachable), names stored twice
// (duplicate), names without a NUL in their 61 bytes (text), user numbers 0,
// 65535 or beyond USERS.DAT (user-number), and reserved bytes that are not
// zero (one note for the file). Never reads outside table.
IndexAnalysis AnalyseIndexTable(const uint8_t* table, size_t size, int64_t users,
                                const std::string& file);

// The aliases that no lookup of a user by name reaches because USERS.IDX
// (names, namesSize bytes) holds the same name for another user, and names
// are looked up first: one finding (shadowed-alias) in the alias index
// `file` (aliases, aliasesSize bytes) for each. Pure, like the above.
std::vector<Finding> AnalyseShadowedAliases(const uint8_t* names, size_t namesSize,
                                            const uint8_t* aliases, size_t aliasesSize,
                                            const std::string& file);

// Writes slot (1 to 65521) with the 65 bytes given; an error stops the repair.
using SlotWriter = std::function<Status(int32_t slot, const uint8_t* bytes)>;

// Mends what can be mended in a complete table (exactly 65521 slots; any other
// size changes nothing and returns no finding) without guessing, the way
// UserIndexFile::Rename keeps names reachable, with slot layout, hash and
// probe rule unchanged:
//   - a name that no lookup reaches is written into the first empty slot on
//     its probe, then its old slot is emptied and the names after it in its
//     run are moved back as far as their probes allow (so that none becomes
//     unreachable);
//   - a second copy of a name with the same user number as the copy that
//     lookups find is taken out in the same way.
// Copies with another user number than the one found are left alone (which
// user is meant cannot be told). Every change is made in *table and written
// through write at once, a name always before the slot it leaves is emptied,
// so a repair cut short leaves a name twice, never missing. Returns one
// finding (repaired) per name put right, saying what was changed; *status
// gets the first write error, after which nothing more is changed.
std::vector<Finding> RepairIndexTable(std::vector<uint8_t>* table,
                                      const std::string& file, const SlotWriter& write,
                                      Status* status);

}  // namespace kovra::tools
