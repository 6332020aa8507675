// One look at a file of records as a node that reads it whole does: its
// first, middle and last records read under one shared hold of the whole
// file. A writer that changes the file without holding all of it is caught
// between its pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "kovra/core/locks.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"

namespace kovra::test {

enum : int { kLookFailed = -3, kRecordTorn = -2, kFileTorn = -1 };

// The byte every byte of the three records holds; kRecordTorn when one
// record is not all one byte, kFileTorn when the three differ, kLookFailed
// when the hold or a read fails.
inline int LookAtWholeFile(Stream* stream, int64_t recordSize, int64_t records) {
  const RangeHold hold = HoldRange(stream, 0, records * recordSize, LockMode::kShared);
  if (!hold.ok()) return kLookFailed;
  std::vector<uint8_t> record(static_cast<size_t>(recordSize));
  int seen = -1;
  for (const int64_t n : {int64_t(0), records / 2, records - 1}) {
    if (stream->Seek(n * recordSize, kSeekSet) != 0 ||
        LockedRead(record.data(), size_t(recordSize), 1, stream) != 1) {
      return kLookFailed;
    }
    for (const uint8_t b : record) {
      if (b != record[0]) return kRecordTorn;
    }
    if (seen >= 0 && seen != record[0]) return kFileTorn;
    seen = record[0];
  }
  return seen;
}

}  // namespace kovra::test
