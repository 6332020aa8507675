/*
 * Mends an index table in memory and in its file, starting from a fresh read made under the
 * exclusive lock. RepairIndexTable works on that copy and hands slots to a callback that writes
 * them; the resulting table is then analysed again. The caller's vectors are replaced only at the
 * end, so an early return leaves the table untouched and adds one note to the findings.
 */
#include "tools/repair.h"

#include <iterator>
#include <utility>

#include "kovra/formats/user_index.h"
#include "tools/held_file.h"
#include "tools/index_check.h"

namespace kovra::tools {

void MendIndex(const FileSpec& spec, const std::string& shown, int64_t users,
               const ProgressFunction& progress, std::vector<uint8_t>* table,
               std::vector<Finding>* found) {
  auto notMended = [&](const std::string& why) {
    found->push_back(MakeFinding(shown, 0, "", "repair",
                                 "not repaired: " + why + "; the damage found is left",
                                 Severity::kNote));
  };
  HeldFile file;
  const Status s = file.Open(spec.path, LockMode::kExclusive, spec.format->recordSize);
  if (!s.ok()) {
    if (s.IsPermissionDenied()) {
      return notMended("repairing needs write access: " + s.message());
    }
    if (s.IsBusy()) {
      return notMended("another program kept the file locked for the whole wait: " +
                       s.message());
    }
    return notMended("it cannot be held for writing: " + s.message());
  }
  // The file may have been resized before the lock was granted; a table of another length is left
  // alone.
  if (file.length() != IndexSlot::kTableBytes) {
    return notMended("its length changed since it was checked");
  }
  std::vector<uint8_t> now;
  // A failure here is told by the note; the file was read whole before.
  if (!ReadIndexTable(file, shown, progress, &now).ok()) {
    return notMended("it could not be read again to be mended");
  }
  Status written;
  std::vector<Finding> changes = RepairIndexTable(
      &now, shown,
      [&](int32_t slot, const uint8_t* bytes) {
        // Slots count from 1, so slot 3 starts at 2 * kSize.
        return file.Write(int64_t(slot - 1) * int64_t(IndexSlot::kSize), bytes,
                          IndexSlot::kSize);
      },
      &written);
  // This analyses the table in memory, not a new read of the file, so a failed write needs its own
  // finding below.
  std::vector<Finding> after =
      AnalyseIndexTable(now.data(), now.size(), users, shown).findings;
  if (!written.ok()) {
    after.push_back(MakeFinding(shown, 0, "", "unreadable",
                                "the repair stopped: " + written.message()));
  }
  changes.insert(changes.end(), std::make_move_iterator(after.begin()),
                 std::make_move_iterator(after.end()));
  *found = std::move(changes);
  *table = std::move(now);
}

}  // namespace kovra::tools
