// MWORK\WHOSON.DAT: one 4096-byte record per node, record n for node n. Each
// record carries the node's character queue: a 1024-byte ring with a write
// position and a read position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"

namespace kovra {

inline constexpr Field kWhosonFields[] = {
    // Bytes 0 to 60 and 1085 to 1088 belong to other programs and pass
    // through every queue operation unchanged.
    {"bytes0", 0, 61, FieldType::kBytes},
    {"queueRing", 61, 1024, FieldType::kBytes},
    {"bytes1085", 1085, 4, FieldType::kBytes},
    {"writeIndex", 1089, 2, FieldType::kUnsigned},  // 0 to 1023
    {"readIndex", 1091, 2, FieldType::kUnsigned},   // 0 to 1023
    // Zeroed by every queue operation that writes the record.
    {"reserved", 1093, 3003, FieldType::kReserved},
};

struct WhosonRecord {
  static constexpr Layout kLayout = MakeLayout("WHOSON", 4096, kWhosonFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr size_t queueRing = kLayout.Offset("queueRing");
  static constexpr uint16_t kRingSize = uint16_t(kLayout["queueRing"].width);
  static constexpr size_t writeIndex = kLayout.Offset("writeIndex");
  static constexpr size_t readIndex = kLayout.Offset("readIndex");
  static constexpr size_t reserved = kLayout.Offset("reserved");
  static constexpr size_t kReservedLength = kLayout["reserved"].width;
  // The queue is empty when both positions are equal, so a ring of 1024
  // positions holds at most 1023 waiting characters.
  static constexpr uint16_t kMaxWaiting = kRingSize - 1;
};

// The queue operations. Every operation below holds the node's record (see
// each) and reads it afresh from the file; a put or a successful take writes
// the whole record back once, with the reserved bytes zeroed and every byte
// outside the queue fields as it was read. Afterwards the record buffer
// holds the node's record as last read or written.
//
// The answers that mean "nothing done" (0 from QueueHasData, -1 from
// QueueGetChar, 0 characters queued by a put) are also given, with the file
// untouched and nothing created, when:
//   - the object is closed, node is below 1, or WHOSON.DAT holds no record
//     for node;
//   - the record could not be held: another node kept it locked for the whole
//     wait of the retry policy (or locking failed). The caller may try again;
//     nothing is waited for without end.
// A record whose writeIndex or readIndex lies outside 0 to 1023 was not
// written by these operations and its queue cannot be trusted: it reads as an
// empty queue, and the next put starts the queue afresh with both positions
// at 0. No position outside the ring is ever read or written.
class WhosonFile : public RecordFile<WhosonRecord::kSize> {
 public:
  // Opens MWORK\WHOSON.DAT under SystemDir.
  void OpenDefault();

  // 1 when characters are waiting in node's queue, else 0. Holds node's
  // record (HoldRecords, one wait of the retry policy) while it reads it;
  // never writes.
  int16_t QueueHasData(int16_t node);
  // Takes the next waiting character: 0 to 255, or -1 when none is waiting.
  // Holds node's record from its read to its write-back, so that no other
  // node's put or take falls between them; queues of other nodes do not wait.
  // The record is written only when a character was taken.
  int16_t QueueGetChar(int16_t node);
  // Queues the low 8 bits of c, with node's record held from its read to its
  // write-back as in QueueGetChar. Returns 1 when it was queued; 0 when not,
  // among them a full queue (1023 characters waiting), which a put never
  // turns into an empty one. A put that queues nothing does not write.
  int16_t QueuePutChar(int16_t node, int16_t c);
  // Queues the bytes of s before its NUL, all or none, with node's record
  // held from its read to its write-back as in QueueGetChar: either the whole
  // string fits beside the characters already waiting and is queued in order
  // in one write, with no other node's characters between them, or nothing is
  // queued and the record is not written. Returns the number of characters
  // queued: strlen(s) or 0 (a string of more than 1023 characters never
  // fits). An empty string rewrites the record with the queue unchanged. A
  // null s queues nothing and touches nothing.
  int16_t QueuePutString(int16_t node, const char* s);

  // The fields of the record buffer.
  uint16_t GetWriteIndex() const { return GetU16(record, WhosonRecord::writeIndex); }
  uint16_t GetReadIndex() const { return GetU16(record, WhosonRecord::readIndex); }

 private:
  // Holds and reads node's record; false, with the hold ended, when either
  // cannot be had.
  bool Load(int16_t node, RangeHold* hold);
  // The number of characters waiting in the buffer, or -1 when a position
  // lies outside the ring.
  int Waiting() const;
  // The characters the ring of the buffer can still take; positions outside
  // the ring are first set to 0, which empties the queue.
  int RoomForPut();
  // Appends n bytes to the ring of the buffer (room checked by the caller),
  // clears the reserved bytes and writes the record.
  void Append(int16_t node, const uint8_t* bytes, size_t n);
};

}  // namespace kovra
