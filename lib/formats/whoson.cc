#include "kovra/formats/whoson.h"

#include <cstring>

#include "kovra/core/bytes.h"
#include "kovra/core/globals.h"
#include "kovra/core/share.h"

namespace kovra {

namespace {

constexpr uint16_t Advance(uint16_t position) {
  return uint16_t((position + 1) % WhosonRecord::kRingSize);
}

}  // namespace

void WhosonFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\WHOSON.DAT"); }

bool WhosonFile::Load(int16_t node, RangeHold* hold) {
  // HoldRecords refuses a closed object and node below 1; a node beyond the
  // file is held (the range may lie past the end) and then found missing by
  // ReadIfPresent, which creates nothing.
  *hold = HoldRecords(node);
  if (hold->ok() && ReadIfPresent(node)) return true;
  hold->Release();
  return false;
}

int WhosonFile::Waiting() const {
  const uint16_t w = GetWriteIndex();
  const uint16_t r = GetReadIndex();
  if (w >= WhosonRecord::kRingSize || r >= WhosonRecord::kRingSize) return -1;
  // Adding the ring size first keeps the sum from going negative once the write position has
  // wrapped: 2 and 1020 give (2 + 1024 - 1020) % 1024 = 6.
  return (w + WhosonRecord::kRingSize - r) % WhosonRecord::kRingSize;
}

int WhosonFile::RoomForPut() {
  int waiting = Waiting();
  if (waiting < 0) {
    // The reset is in the buffer alone and reaches the file only if an Append follows; a string
    // too long even for an empty ring leaves the stored positions as they were.
    PutU16(record, WhosonRecord::writeIndex, 0);
    PutU16(record, WhosonRecord::readIndex, 0);
    waiting = 0;
  }
  return WhosonRecord::kMaxWaiting - waiting;
}

void WhosonFile::Append(int16_t node, const uint8_t* bytes, size_t n) {
  uint16_t w = GetWriteIndex();
  for (size_t i = 0; i < n; ++i) {
    record[WhosonRecord::queueRing + w] = bytes[i];
    w = Advance(w);
  }
  PutU16(record, WhosonRecord::writeIndex, w);
  ClearReservedFields(WhosonRecord::kLayout, record);
  Write(node);
}

int16_t WhosonFile::QueueHasData(int16_t node) {
  RangeHold hold;
  if (!Load(node, &hold)) return 0;
  return Waiting() > 0 ? 1 : 0;
}

int16_t WhosonFile::QueueGetChar(int16_t node) {
  RangeHold hold;
  if (!Load(node, &hold) || Waiting() <= 0) return -1;
  const uint16_t r = GetReadIndex();
  const uint8_t c = record[WhosonRecord::queueRing + r];
  PutU16(record, WhosonRecord::readIndex, Advance(r));
  ClearReservedFields(WhosonRecord::kLayout, record);
  Write(node);
  // c is unsigned, so byte 0xFF comes back as 255 and cannot be mistaken for the -1 of an empty
  // queue.
  return int16_t(c);
}

int16_t WhosonFile::QueuePutString(int16_t node, const char* s) {
  if (s == nullptr) return 0;
  const size_t length = std::strlen(s);
  RangeHold hold;
  if (!Load(node, &hold)) return 0;
  if (length > size_t(RoomForPut())) return 0;
  Append(node, reinterpret_cast<const uint8_t*>(s), length);
  return int16_t(length);
}

int16_t WhosonFile::QueuePutChar(int16_t node, int16_t c) {
  RangeHold hold;
  if (!Load(node, &hold)) return 0;
  if (RoomForPut() == 0) return 0;
  const uint8_t byte = uint8_t(c & 0xFF);
  Append(node, &byte, 1);
  return 1;
}

}  // namespace kovra
