#include "kovra/formats/user_index.h"

#include <algorithm>
#include <cstring>

#include "kovra/core/ascii.h"
#include "kovra/core/globals.h"

namespace kovra {
namespace {

constexpr int32_t kModulus = 65521;

// Slots read at once by a probe. The first read is small, so that the short
// probe of a table at ordinary load costs about what one slot does; each
// further read takes twice as many, up to kMaxBlock (65 KiB).
constexpr int32_t kFirstBlock = 16;
constexpr int32_t kMaxBlock = 1024;

// The library is single-threaded: one block serves every probe.
uint8_t block[size_t(kMaxBlock) * IndexSlot::kSize];

// The installation's uppercase conversion of a signed character: -1 stays -1,
// anything else is taken to its low 8 bits and a to z become A to Z.
int32_t FoldByte(char byte) {
  if (static_cast<unsigned char>(byte) == 0xFF) return -1;
  return static_cast<unsigned char>(AsciiUpper(byte));
}

// Whether slot lies on the cyclic stretch (after, upTo]: walking on from
// after, slot is reached no later than upTo.
bool InCyclicRange(int32_t slot, int32_t after, int32_t upTo) {
  if (after < upTo) return after < slot && slot <= upTo;
  return slot > after || slot <= upTo;
}

// A name passed in: null or longer than the field holds counts as no name.
bool NameFits(const char* name, std::string_view* out) {
  if (name == nullptr) return false;
  size_t length = 0;
  while (name[length] != '\0') {
    if (++length > IndexSlot::kMaxName) return false;
  }
  *out = std::string_view(name, length);
  return true;
}

void FillSlot(uint8_t* slot, std::string_view name, uint16_t userNumber) {
  PutText(slot, IndexSlot::name, name);
  PutU16(slot, IndexSlot::userNumber, userNumber);
  PutU16(slot, IndexSlot::reserved, 0);
}

void EmptySlot(uint8_t* slot) {
  slot[0] = 0;
  PutU16(slot, IndexSlot::userNumber, 0);
  PutU16(slot, IndexSlot::reserved, 0);
}

}  // namespace

int32_t NameHash(std::string_view name) {
  int32_t v = 0;
  for (const char ch : name) {
    // |v| < 65521, so v * 256 + c stays far inside 32 bits; % truncates.
    v = (v * 256 + FoldByte(ch)) % kModulus;
  }
  return v;
}

int32_t NameHash(const char* name) {
  return name == nullptr ? 0 : NameHash(std::string_view(name));
}

int32_t HomeSlot(int32_t hash) {
  if (hash >= 0) return hash + 1;
  if (hash <= -16) return 65537 + hash;
  return 1;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) {
      return false;
    }
  }
  return true;
}

void UserIndexFile::OpenIndex(int16_t which) {
  if (which == 0 || which == 1) gatePassedMs_ = 0;
  if (which == 0) {
    OpenIn(SystemDir, "MWORK\\USERS.IDX");
  } else if (which == 1) {
    OpenIn(SystemDir, "MWORK\\ALIAS.IDX");
  }
}

bool UserIndexFile::TableComplete() { return Count() >= IndexSlot::kSlots; }

template <typename Stop>
int32_t UserIndexFile::Probe(int32_t home, Stop stop) {
  int32_t slot = home;
  int32_t want = kFirstBlock;
  for (int32_t probes = 0; probes < IndexSlot::kSlots;) {
    // Never past slot 65521 (the probe goes on at slot 1) nor past the bound.
    const int32_t count =
        std::min({want, IndexSlot::kSlots - slot + 1, IndexSlot::kSlots - probes});
    size_t got = 0;
    const Status s = stream->Seek(int64_t(slot - 1) * IndexSlot::kSize, kSeekSet) == 0
                         ? LockedTransfer(stream, block, IndexSlot::kSize, size_t(count),
                                          false, &got)
                         : stream->LastStatus();
    if (!s.ok() && !s.IsEndOfFile()) {
      // Read on slot by slot, so that the failure is reported as a record
      // read reports it.
      for (; probes < IndexSlot::kSlots; ++probes) {
        if (!ReadIfPresent(slot)) return 0;
        if (stop(slot, record)) return slot;
        slot = NextSlot(slot);
      }
      return 0;
    }
    for (size_t i = 0; i < got; ++i) {
      const uint8_t* at = block + i * IndexSlot::kSize;
      if (stop(slot + int32_t(i), at)) {
        std::memcpy(record, at, IndexSlot::kSize);
        return slot + int32_t(i);
      }
    }
    // The buffer holds the last slot read, as a probe slot by slot leaves it.
    if (got > 0) std::memcpy(record, block + (got - 1) * IndexSlot::kSize, IndexSlot::kSize);
    // A slot beyond the end of a short file is an empty slot: the probe ends.
    if (got < size_t(count)) return 0;
    probes += count;
    slot = slot + count > IndexSlot::kSlots ? 1 : slot + count;
    want = std::min(want * 2, kMaxBlock);
  }
  return 0;
}

int32_t UserIndexFile::LookupHeld(std::string_view name) {
  if (name.empty()) return 0;  // it cannot be told from an empty slot
  // A stored name equals name when the byte after name's length ends it and
  // the bytes before match: the same test as comparing the field's text, the
  // name holding no NUL, without looking for the field's NUL in every slot.
  const int32_t slot = Probe(HomeSlot(NameHash(name)), [&](int32_t, const uint8_t* at) {
    const char* text = reinterpret_cast<const char*>(at + IndexSlot::name.offset);
    return at[0] == 0 ||
           (text[name.size()] == '\0' && SameName(std::string_view(text, name.size()), name));
  });
  return slot != 0 && record[0] != 0 ? slot : 0;
}

int32_t UserIndexFile::Lookup(const char* name) {
  std::string_view text;
  if (!isOpen || !NameFits(name, &text) || text.empty()) return 0;
  // Through the gate first: while an insert or rename holds it, no lookup
  // starts, so that a stream of lookups cannot keep the table from it. A
  // process that passed it less than a gate period ago goes straight on: a
  // writer then waits at most about that long for this process's lookups
  // to stop starting, and lookups in quick succession cost no lock calls
  // for the gate.
  Platform& platform = CurrentPlatform();
  const uint64_t now = platform.MonotonicMilliseconds();
  if (gatePassedMs_ == 0 || now < gatePassedMs_ ||
      now - gatePassedMs_ >= IndexSlot::kGatePeriodMs) {
    if (!HoldBytes(IndexSlot::kGateOffset, 1, LockMode::kShared, Deadline::AsRecords())
             .ok())
      return 0;
    gatePassedMs_ = platform.MonotonicMilliseconds();
  }
  const RangeHold hold =
      HoldBytes(0, IndexSlot::kTableBytes, LockMode::kShared, Deadline::AsRecords());
  if (!hold.ok()) return 0;
  return LookupHeld(text);
}

UserIndexFile::WriteHold UserIndexFile::HoldForWriting() {
  WriteHold hold;
  // The gate and the table share one wait of the policy: the table gets what
  // the gate left of it.
  const Deadline until = Deadline::BudgetFromNow();
  hold.gate = HoldBytes(IndexSlot::kGateOffset, 1, LockMode::kExclusive, until);
  if (!hold.gate.ok()) return hold;
  hold.table = HoldBytes(0, IndexSlot::kTableBytes, LockMode::kExclusive, until);
  return hold;
}

int32_t UserIndexFile::FindFree(int32_t home, int32_t treatAsEmpty) {
  // The table is checked complete first, so the probe meets no end of file.
  return Probe(home, [&](int32_t slot, const uint8_t* at) {
    return slot == treatAsEmpty || at[0] == 0;
  });
}

int32_t UserIndexFile::Insert(const char* name, int32_t userNumber) {
  std::string_view text;
  if (!isOpen || !NameFits(name, &text)) return 0;
  const WriteHold hold = HoldForWriting();
  if (!hold.ok() || !TableComplete()) return 0;
  const int32_t slot = FindFree(HomeSlot(NameHash(text)), 0);
  if (slot == 0) return 0;
  FillSlot(record, text, uint16_t(userNumber));
  Write(slot);
  return slot;
}

int32_t UserIndexFile::Rename(const char* oldName, const char* newName) {
  std::string_view oldText, newText;
  if (!isOpen || !NameFits(oldName, &oldText) || !NameFits(newName, &newText)) return 0;
  const WriteHold hold = HoldForWriting();
  if (!hold.ok() || !TableComplete()) return 0;

  const int32_t found = LookupHeld(oldText);
  if (found == 0) return 0;
  uint8_t oldSlot[IndexSlot::kSize];
  std::memcpy(oldSlot, record, sizeof oldSlot);
  const uint16_t userNumber = GetU16(oldSlot, IndexSlot::userNumber);

  if (newText.empty()) {
    // The empty name cannot be stored (its slot stays empty), so this takes
    // the old name out; then, as Insert does for the empty name, the user
    // number goes into the first empty slot from slot 1 on.
    EmptyAndRepair(found, oldSlot);
    const int32_t slot = FindFree(1, 0);
    if (slot == 0) return 0;
    FillSlot(record, newText, userNumber);
    Write(slot);
    return slot;
  }

  // The new name's place as it would be with the old slot emptied.
  const int32_t target = FindFree(HomeSlot(NameHash(newText)), found);
  if (target == 0) return 0;  // cannot happen: found itself is on the probe
  // The buffer holds the target slot as read, so bytes after the new name's
  // NUL keep what that slot held.
  FillSlot(record, newText, userNumber);
  Write(target);
  if (target == found) return target;

  uint8_t newSlot[IndexSlot::kSize];
  std::memcpy(newSlot, record, sizeof newSlot);
  // The new name may lie in the old name's run and be moved back with it.
  int32_t written = target;
  EmptyAndRepair(found, oldSlot, &written);
  std::memcpy(record, newSlot, sizeof newSlot);
  return written;
}

void UserIndexFile::EmptyAndRepair(int32_t hole, const uint8_t* holeSlot,
                                   int32_t* follow) {
  // The deletion of linear probing: walk the run after the hole; a name
  // whose home lies between the hole and its own slot (cyclically) is still
  // reachable, any other would be cut off by the hole and moves into it,
  // leaving the hole at its old place. The hole is written empty last, so
  // until then every name of the run is still in the file at least once.
  uint8_t holeBytes[IndexSlot::kSize];
  std::memcpy(holeBytes, holeSlot, sizeof holeBytes);
  int32_t slot = hole;
  for (int32_t probes = 1; probes < IndexSlot::kSlots; ++probes) {
    slot = NextSlot(slot);
    if (!ReadIfPresent(slot) || record[0] == 0) break;
    const int32_t home = HomeSlot(NameHash(GetText(record, IndexSlot::name)));
    if (InCyclicRange(home, hole, slot)) continue;
    PutU16(record, IndexSlot::reserved, 0);
    std::memcpy(holeBytes, record, sizeof holeBytes);
    Write(hole);
    if (follow != nullptr && *follow == slot) *follow = hole;
    hole = slot;
  }
  std::memcpy(record, holeBytes, sizeof holeBytes);
  EmptySlot(record);
  Write(hole);
}

int32_t FindUserNumber(UserIndexFile& names, UserIndexFile& aliases, const char* name) {
  UserIndexFile* indexes[] = {&names, &aliases};
  for (UserIndexFile* index : indexes) {
    if (index->Lookup(name) != 0) {
      const uint16_t number = GetU16(index->record, IndexSlot::userNumber);
      return number == 0xFFFF ? -1 : int32_t(number);
    }
  }
  return -1;
}

}  // namespace kovra
