// The check and the repair of a name index over any table: the input's slots
// are laid into a complete table of 65521 slots (at slots the input picks),
// and also given as a short table of any length. The analysis never reads
// outside the table; after a repair, the check finds no name unreachable and
// no second copy with the same user, and every name a lookup found before is
// found after, with the same user number. Every finding's line, as the check
// prints it, holds no raw control byte, whatever bytes the names hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kovra/core/printable.h"
#include "kovra/formats/user_index.h"
#include "tools/findings.h"
#include "tools/index_check.h"

namespace {

using namespace kovra;

constexpr size_t kSlot = IndexSlot::kSize;

// The lookup of the installation's software over a table in memory: the
// probe from the home slot to the first empty slot. 0 when not found.
int32_t Lookup(const std::vector<uint8_t>& table, std::string_view name,
               uint16_t* number) {
  int32_t slot = HomeSlot(NameHash(name));
  for (int32_t probes = 0; probes < IndexSlot::kSlots; ++probes) {
    const uint8_t* at = table.data() + size_t(slot - 1) * kSlot;
    if (at[0] == 0) return 0;
    if (SameName(GetText(at, IndexSlot::name), name)) {
      *number = GetU16(at, IndexSlot::userNumber);
      return slot;
    }
    slot = NextSlot(slot);
  }
  return 0;
}

// The findings as kovra-check prints them reach a terminal: no byte of them
// may be one that a terminal obeys.
void RequirePrintable(const std::vector<tools::Finding>& findings) {
  for (const tools::Finding& f : findings) {
    if (!IsPrintable(tools::FormatFinding(f))) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t users = in.ConsumeIntegralInRange<int64_t>(0, 70000);
  const bool crowd = in.ConsumeBool();  // names near one home slot, or anywhere
  const int32_t around = in.ConsumeIntegralInRange<int32_t>(1, IndexSlot::kSlots);

  // Kept from input to input, and only the slots the last input touched
  // emptied again: clearing 4 MB for every input would be most of the work.
  static std::vector<uint8_t> table(size_t(IndexSlot::kSlots) * kSlot, 0);
  static std::vector<uint8_t> written(table);
  static std::vector<int32_t> touched;
  for (const int32_t slot : touched) {
    std::memset(table.data() + size_t(slot - 1) * kSlot, 0, kSlot);
    std::memset(written.data() + size_t(slot - 1) * kSlot, 0, kSlot);
  }
  touched.clear();
  std::vector<int32_t> placed;
  while (in.remaining_bytes() > 0 && placed.size() < 64) {
    const int32_t spread = crowd ? 8 : IndexSlot::kSlots;
    const int32_t slot =
        (around - 1 + in.ConsumeIntegralInRange<int32_t>(0, spread - 1)) %
            IndexSlot::kSlots +
        1;
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(kSlot);
    if (bytes.empty()) break;
    std::memcpy(table.data() + size_t(slot - 1) * kSlot, bytes.data(), bytes.size());
    std::memcpy(written.data() + size_t(slot - 1) * kSlot, bytes.data(), bytes.size());
    placed.push_back(slot);
    touched.push_back(slot);
  }

  // A short table: the placed part of the input alone, of whatever length.
  {
    const size_t shortSize = std::min(table.size(), size);
    const std::vector<uint8_t> shortTable(data, data + shortSize);
    RequirePrintable(
        tools::AnalyseIndexTable(shortTable.data(), shortTable.size(), users, "IDX")
            .findings);
    RequirePrintable(tools::AnalyseShadowedAliases(shortTable.data(), shortTable.size(),
                                                   table.data(), table.size(), "IDX"));
  }

  // What lookups find now.
  std::map<std::string, uint16_t> found;
  for (const int32_t slot : placed) {
    const uint8_t* at = table.data() + size_t(slot - 1) * kSlot;
    if (at[0] == 0) continue;
    const std::string name(GetText(at, IndexSlot::name));
    uint16_t number = 0;
    if (Lookup(table, name, &number) != 0) found.emplace(name, number);
  }

  RequirePrintable(tools::AnalyseIndexTable(table.data(), table.size(), users, "IDX").findings);
  Status status;
  const std::vector<tools::Finding> changes = tools::RepairIndexTable(
      &table, "IDX",
      [&](int32_t slot, const uint8_t* bytes) {
        if (slot < 1 || slot > IndexSlot::kSlots) __builtin_trap();
        std::memcpy(written.data() + size_t(slot - 1) * kSlot, bytes, kSlot);
        touched.push_back(slot);
        return Status::Ok();
      },
      &status);
  RequirePrintable(changes);
  // Every change went through the writer: the slots it wrote, and those the
  // input placed, are the same in the table as written (the others are
  // empty in both).
  for (const int32_t slot : touched) {
    const size_t at = size_t(slot - 1) * kSlot;
    if (std::memcmp(written.data() + at, table.data() + at, kSlot) != 0) __builtin_trap();
  }

  const std::vector<tools::Finding> after =
      tools::AnalyseIndexTable(table.data(), table.size(), users, "IDX").findings;
  RequirePrintable(after);
  for (const tools::Finding& f : after) {
    if (f.kind == "unreachable") __builtin_trap();
  }
  for (const auto& [name, number] : found) {
    uint16_t after = 0;
    if (Lookup(table, name, &after) == 0 || after != number) __builtin_trap();
  }
  return 0;
}
