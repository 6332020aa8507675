// MWORK\USERS.IDX and MWORK\ALIAS.IDX: the hashed name indexes that turn a
// user's name or alias into the user's number.
//
// Each index is an open-addressed hash table of 65521 slots of 65 bytes, kept
// only in its file. A name lives in the first empty slot at or after its home
// slot (NameHash + 1), counting on from slot 65521 to slot 1, so occupied
// slots form runs and a search ends at the first empty slot. Every program
// that shares these files depends on the hash, the probe order and the slot
// layout below; they must not change. How the whole-table hold and the
// writers' gate keep lookups, inserts and renames of several nodes apart is
// in docs/design.md ("The name index").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"

namespace kovra {

inline constexpr Field kIndexSlotFields[] = {
    // The name or alias, at most 60 characters and a NUL. A slot is empty
    // when the first byte is 0; nothing else in an empty slot is significant.
    {"name", 0, 61, FieldType::kText},
    {"userNumber", 61, 2, FieldType::kUnsigned},  // 1 to 65534
    {"reserved", 63, 2, FieldType::kReserved},    // 0 whenever a slot is written
};

// One slot of an index table.
struct IndexSlot {
  static constexpr Layout kLayout = MakeLayout("USERS.IDX", 65, kIndexSlotFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr TextField name = kLayout.Text("name");
  static constexpr size_t kMaxName = name.width - 1;
  static constexpr size_t userNumber = kLayout.Offset("userNumber");
  static constexpr size_t reserved = kLayout.Offset("reserved");
  // Slots are numbered 1 to kSlots; slot n lies at byte (n - 1) * kSize.
  static constexpr int32_t kSlots = 65521;
  static constexpr int64_t kTableBytes = int64_t(kSlots) * int64_t(kSize);
  // The writers' gate: one byte just after the table, only ever locked.
  static constexpr int64_t kGateOffset = kTableBytes;
  // How long after passing the gate a process's lookups go on without it.
  static constexpr uint64_t kGatePeriodMs = 1;
};

// The installation's name hash, in signed 32-bit arithmetic: each byte as a
// signed character, a to z raised to A to Z (the byte 0xFF counts as -1),
// v = (v * 256 + c) % 65521 with the remainder taking the dividend's sign.
// "abc", "ABC" and "Abc" give 17938; the empty name gives 0. The result lies
// from -65520 to 65520, and is negative only when a byte 0xFF meets v == 0.
int32_t NameHash(const char* name);
int32_t NameHash(std::string_view name);

// The slot where the probe for a name with this hash starts. For a hash of 0
// or more it is hash + 1. For a hash from -65520 to -16 it is 65537 + hash,
// the slot other programs reach with the same arithmetic in 16 bits; for -15
// to -1 that arithmetic leads outside the table, so the probe starts at slot
// 1, the slot those programs reach next.
int32_t HomeSlot(int32_t hash);
// The slot after slot: slot 65521 is followed by slot 1.
inline int32_t NextSlot(int32_t slot) { return slot >= IndexSlot::kSlots ? 1 : slot + 1; }

// Whether two names are the same name: equal byte for byte after the ASCII
// letters a to z are taken as A to Z; every other byte, 0x80 to 0xFF
// included, equals only itself.
bool SameName(std::string_view a, std::string_view b);

// Every operation of an object that is not open, or of a file on which
// locking does not work, finds nothing and writes nothing.
class UserIndexFile : public RecordFile<IndexSlot::kSize> {
 public:
  // 0 opens MWORK\USERS.IDX, 1 opens MWORK\ALIAS.IDX under SystemDir; any
  // other value leaves the object exactly as it was.
  void OpenIndex(int16_t which);

  // The slot (1 to 65521) that holds name, first in probe order, with that
  // slot left in the record buffer; or 0 when the name is not in the index.
  // A name of more than 60 characters, the empty name, a null name and a
  // closed object give 0 at once without reading anything. The probe stops
  // at the first empty slot, and after 65521 slots on a table with none; a
  // slot beyond the end of a file shorter than the table reads as empty.
  // Holds the whole table shared from the first probe to the last, so that
  // lookups of several nodes go on at once and none sees a rename half done;
  // first it passes the writers' gate (the byte after the table, locked
  // shared and let go) unless this object passed it within kGatePeriodMs.
  // Probes read blocks of 16 slots, then twice as many each read, up to
  // 1024, inside the hold. When another node keeps the table locked, or an
  // insert or rename of another node holds the gate, Lookup waits on (its 0
  // would be taken for "no such name").
  int32_t Lookup(const char* name);

  // Stores name with the low 16 bits of userNumber in the first empty slot at
  // or after its home slot; the names in occupied slots are not compared, so
  // a name already present is stored again further on. Returns the slot
  // written, with it left in the record buffer (the name field's bytes after
  // the NUL keep what the empty slot held; reserved becomes 0). Returns 0 and
  // writes nothing when the object is closed, the name has more than 60
  // characters, the file does not hold all 65521 slots (the library neither
  // makes nor lengthens a table), no slot is empty, or the table stayed
  // locked by another node for the whole wait (one wait of the retry policy
  // for the gate and the table together). The empty name is written
  // into the first empty slot from slot 1 on, which stays empty.
  // Holds the writers' gate and then the whole table exclusively from the
  // first probe to the write, so that no other node's insert or rename can
  // land between them; the slot transfers nest in that hold.
  int32_t Insert(const char* name, int32_t userNumber);

  // Gives the user found under oldName the name newName, keeping the user
  // number. Returns the slot written with newName (left in the record
  // buffer), or 0 with nothing written when oldName is not in the index, or
  // for any reason that Insert writes nothing for newName.
  //
  // When the first empty slot on newName's probe, counting oldName's slot as
  // empty, is oldName's slot itself (always so for the same name in other
  // capitals), newName is written over it. Otherwise newName goes into that
  // empty slot, then oldName's slot is emptied (first byte 0, userNumber 0,
  // reserved 0, bytes 1 to 60 kept) and the names that follow it in its run
  // are moved back as far as their probes allow, so that each stays reachable
  // from its home slot. Names are always written before a slot is emptied,
  // so a run that stops part way leaves a name twice, never missing.
  //
  // An empty newName takes oldName out of the index (with the same moves)
  // and, as Insert does for the empty name, writes the user number into the
  // first empty slot from slot 1 on, which stays empty; that slot is the
  // result. Holds the gate and the table as Insert does, for the whole
  // rename.
  int32_t Rename(const char* oldName, const char* newName);

 private:
  // When this object's lookups last passed the gate (monotonic clock), 0
  // for not since it was opened.
  uint64_t gatePassedMs_ = 0;
  // What an insert or rename holds: the gate, then the table.
  struct WriteHold {
    RangeHold gate;
    RangeHold table;
    bool ok() const { return gate.ok() && table.ok(); }
  };
  // Takes the gate and then the table exclusively, both within one wait of
  // the retry policy.
  WriteHold HoldForWriting();
  // Reads the slots on the probe from home, a block at a time, until stop(slot,
  // bytes) is true: returns that slot with its bytes in the record buffer. 0
  // when a slot lies beyond the end of the file or after 65521 slots, with
  // the last slot read in the buffer (unchanged when none was read).
  template <typename Stop>
  int32_t Probe(int32_t home, Stop stop);
  // The probe and its result under a hold that the caller already has.
  int32_t LookupHeld(std::string_view name);
  // The first slot on the probe from home that is empty or is treatAsEmpty,
  // with its content in the record buffer; 0 when none within 65521 slots.
  int32_t FindFree(int32_t home, int32_t treatAsEmpty);
  // Empties slot hole (whose content is in holeSlot) and moves the names
  // after it in its run back so that none becomes unreachable. With follow,
  // *follow becomes the slot the name in slot *follow was moved to, if any.
  void EmptyAndRepair(int32_t hole, const uint8_t* holeSlot, int32_t* follow = nullptr);
  bool TableComplete();
};

// The user number of name: from the names index when the name is there,
// else from the alias index, else -1. A stored 65535 is the 16-bit form of
// -1 and gives -1. A matching slot whose user number is 0 gives 0, which is
// no user: the caller treats it as a name without a user.
int32_t FindUserNumber(UserIndexFile& names, UserIndexFile& aliases, const char* name);

}  // namespace kovra
