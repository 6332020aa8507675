// The name index over short, whole, long and corrupted tables and any names:
// after each operation, every transfer was one whole slot inside the table
// (and none was a write on a table shorter than 65521 slots); lookups and
// inserts give the slot a plain probe over the same bytes gives; a rename
// leaves every other name that could be found still found.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "fuzz/fuzz_support.h"

namespace kovra::fuzz {
namespace {

constexpr int64_t kTable = IndexSlot::kTableBytes;

// The table's slots as the file holds them: only slots the input fills are
// stored, every other slot is zero (empty).
struct Table {
  std::shared_ptr<MemoryBytes> file;

  const uint8_t* Slot(int32_t n) const {
    static const uint8_t kEmpty[IndexSlot::kSize] = {};
    const int64_t at = int64_t(n - 1) * IndexSlot::kSize;
    return at + int64_t(IndexSlot::kSize) <= file->Length() ? file->bytes.data() + at
                                                            : kEmpty;
  }
  // The probe for name over the bytes: first slot holding it from its home
  // on, stopping at an empty slot or a slot beyond the end of the file.
  int32_t Probe(std::string_view name) const {
    if (name.empty() || name.size() > IndexSlot::kMaxName) return 0;
    int32_t slot = HomeSlot(NameHash(name));
    for (int32_t i = 0; i < IndexSlot::kSlots; ++i) {
      const uint8_t* s = Slot(slot);
      if (s[0] == 0) return 0;
      if (SameName(GetText(s, IndexSlot::name), name)) return slot;
      slot = NextSlot(slot);
    }
    return 0;
  }
  int32_t FirstFree(std::string_view name) const {
    int32_t slot = HomeSlot(NameHash(name));
    for (int32_t i = 0; i < IndexSlot::kSlots; ++i) {
      if (Slot(slot)[0] == 0) return slot;
      slot = NextSlot(slot);
    }
    return 0;
  }
  // The names the probe finds where they are, by slot.
  std::map<int32_t, std::string> Reachable(const std::vector<int32_t>& filled) const {
    std::map<int32_t, std::string> found;
    for (const int32_t n : filled) {
      if (found.count(n)) continue;
      const uint8_t* s = Slot(n);
      if (s[0] == 0 || !IsTerminated(s, IndexSlot::name)) continue;
      const std::string name(GetText(s, IndexSlot::name));
      if (Probe(name) == n) found[n] = name;
    }
    return found;
  }
};

std::string ConsumeName(FuzzedDataProvider& in) {
  // Mostly short names from a small alphabet, so that inputs meet the
  // table's names; sometimes anything, up to past the 60-character limit.
  if (in.ConsumeBool()) {
    // The library takes names as C strings.
    std::string name = in.ConsumeRandomLengthString(64);
    return name.substr(0, name.find('\0'));
  }
  const size_t length = in.ConsumeIntegralInRange<size_t>(0, 4);
  std::string name;
  for (size_t i = 0; i < length; ++i)
    name += "abAB\xFF"[in.ConsumeIntegralInRange<int>(0, 4)];
  return name;
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::fuzz;
  test::ForwardingPlatform& platform = ResetLibrary();
  FuzzedDataProvider in(data, size);

  // One table for all inputs, its slots of the last input emptied: a fresh
  // 4 MB table per input would cost more than the operations.
  static Table table{std::make_shared<MemoryBytes>()};
  static std::vector<int32_t> dirty;
  if (table.file->bytes.empty()) table.file->bytes.assign(size_t(kTable) + 256, 0);
  for (const int32_t n : dirty) {
    std::memset(table.file->bytes.data() + size_t(n - 1) * IndexSlot::kSize, 0,
                IndexSlot::kSize);
  }
  dirty.clear();
  std::memset(table.file->bytes.data() + kTable, 0, 256);
  // Whole, a few slots short, a partial slot short, or longer than the table.
  int64_t length = kTable;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 1:
      length = kTable - IndexSlot::kSize * in.ConsumeIntegralInRange<int64_t>(1, 3);
      break;
    case 2:
      length = in.ConsumeIntegralInRange<int64_t>(0, kTable - 1);
      break;
    case 3:
      length = kTable + in.ConsumeIntegralInRange<int64_t>(1, 200);
      break;
  }
  table.file->length = length;

  // Slots filled from the input, near a few homes and across the end of the
  // table, with names that may be corrupt (no NUL, odd bytes).
  std::vector<int32_t> filled;
  const int count = in.ConsumeIntegralInRange<int>(0, 24);
  for (int i = 0; i < count; ++i) {
    const int32_t around[] = {1, 2, HomeSlot(NameHash("a")), HomeSlot(NameHash("b")),
                              IndexSlot::kSlots - 1};
    int32_t slot = around[in.ConsumeIntegralInRange<int>(0, 4)] +
                   in.ConsumeIntegralInRange<int32_t>(-2, 4);
    slot = (slot - 1 + IndexSlot::kSlots) % IndexSlot::kSlots + 1;
    uint8_t bytes[IndexSlot::kSize] = {};
    if (in.ConsumeBool()) {
      const std::string name = ConsumeName(in);
      std::memcpy(bytes, name.data(), std::min(name.size(), size_t(61)));
      PutU16(bytes, IndexSlot::userNumber, in.ConsumeIntegral<uint16_t>());
    } else {
      const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(IndexSlot::kSize);
      if (!raw.empty()) std::memcpy(bytes, raw.data(), raw.size());
    }
    const int64_t at = int64_t(slot - 1) * IndexSlot::kSize;
    if (at + int64_t(IndexSlot::kSize) <= length) {
      std::memcpy(table.file->bytes.data() + at, bytes, sizeof bytes);
      filled.push_back(slot);
      dirty.push_back(slot);
    }
  }

  platform.openInstead = [&](const std::string&) {
    return std::make_unique<MemoryFile>(table.file);
  };
  usersIdxFile.OpenIndex(0);
  Check(usersIdxFile.isOpen == 1, "the index does not open a table in memory");
  const bool complete = length >= kTable;

  for (int op = 0; op < 16 && in.remaining_bytes() > 0; ++op) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 2);
    const std::string name = ConsumeName(in);
    table.file->accesses.clear();
    std::string what =
        "operation " + std::to_string(op) + " (" + std::to_string(kind) + ")";
    if (kind == 0) {
      const int32_t want = table.Probe(name);
      const int32_t got = usersIdxFile.Lookup(name.c_str());
      Check(got == want, what + ": Lookup gave slot " + std::to_string(got) +
                             ", the probe finds " + std::to_string(want));
    } else if (kind == 1) {
      const uint16_t number = in.ConsumeIntegral<uint16_t>();
      const int32_t want = (!complete || name.size() > IndexSlot::kMaxName) ? 0
                           : name.empty() ? table.FirstFree("")
                                          : table.FirstFree(name);
      const int32_t got = usersIdxFile.Insert(name.c_str(), number);
      Check(got == want, what + ": Insert wrote slot " + std::to_string(got) +
                             ", the first free slot is " + std::to_string(want));
      if (got > 0) {
        Check(SameName(GetText(table.Slot(got), IndexSlot::name), name) &&
                  GetU16(table.Slot(got), IndexSlot::userNumber) == number,
              what + ": the slot Insert wrote does not hold the name and number");
      }
    } else {
      const std::string newName = ConsumeName(in);
      const auto before = table.Reachable(filled);
      const int32_t old = table.Probe(name);
      const uint16_t number =
          old > 0 ? GetU16(table.Slot(old), IndexSlot::userNumber) : 0;
      const int32_t got = usersIdxFile.Rename(name.c_str(), newName.c_str());
      if (got > 0) {
        Check(complete && old > 0, what + ": Rename wrote for a name not found");
        Check(GetU16(table.Slot(got), IndexSlot::userNumber) == number,
              what + ": the renamed slot lost its user number");
        if (!newName.empty()) {
          Check(table.Probe(newName) != 0, what + ": the new name is not found");
        }
      } else {
        for (const auto& access : table.file->accesses) {
          Check(!access.write, what + ": a rename that gave 0 wrote");
        }
      }
      // Every name found before is found after, but for the one renamed
      // (whose other copies, if any, it may reveal).
      for (const auto& [slot, was] : before) {
        if (got > 0 && slot == old) continue;
        Check(table.Probe(was) != 0, what + ": \"" + was +
                                         "\", found before the rename of \"" + name +
                                         "\", is lost");
      }
    }
    for (const auto& a : table.file->accesses) {
      if (a.write && a.offset >= 0 && a.offset + int64_t(a.n) <= kTable) {
        filled.push_back(int32_t(a.offset / IndexSlot::kSize) + 1);
        dirty.push_back(filled.back());
      }
      const std::string where = what + ": " + (a.write ? "write" : "read") + " of " +
                                std::to_string(a.n) + " bytes at " +
                                std::to_string(a.offset);
      Check(a.offset >= 0 && a.offset + int64_t(a.n) <= kTable,
            where + " outside the table");
      // A write is one slot; a lookup reads whole slots, many at a time.
      Check(a.offset % IndexSlot::kSize == 0 && a.n % IndexSlot::kSize == 0 && a.n > 0 &&
                (!a.write || a.n == IndexSlot::kSize),
            where + (a.write ? " is not one whole slot" : " is not whole slots"));
      Check(!a.write || complete, where + " on a table shorter than 65521 slots");
    }
    Check(table.file->Length() == length, what + ": the table's length changed");
  }
  platform.openInstead = nullptr;
  usersIdxFile.Close();
  Check(FatalCount() == 0, "a fatal error from the index");
  return 0;
}
