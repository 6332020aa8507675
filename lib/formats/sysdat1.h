// SYSDAT1.DAT in the system directory: the installation-wide settings, one
// 4096-byte record. Only record 1 is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../core/bytes.h"
#include "../core/data_file.h"
#include "single_record.h"

namespace kovra {

// Offsets of Sysdat1Record. Fields follow one another without gaps; settings
// without a name here are carried through every load and save unchanged.
struct Sysdat1Record {
  static constexpr size_t kSize = 4096;
  static constexpr TextField bbsName{81, 41};
  static constexpr TextField sysopName{122, 61};
  static constexpr TextField archiveType{183, 4};
  static constexpr TextField scanCommand{203, 81};
  static constexpr size_t archiverCommands = 284;
  static constexpr int kArchiverSlots = 14;
  // Slot k (1 to 14) of archiverCommands.
  static constexpr TextField ArchiverCommand(int k) {
    return {archiverCommands + 81 * size_t(k - 1), 81};
  }
  static constexpr TextField dateText{1418, 9};
  static constexpr size_t nodeCount = 1427;  // 16-bit
  static constexpr size_t systemFlags = 1461;
  static constexpr uint16_t kFlagBytes = 10;
  static constexpr int16_t kFirstReservedFlag = 19;
  static constexpr size_t reserved = 1471;
  static constexpr size_t kReservedLength = 2625;
};

class Sysdat1File : public SingleRecordFile<Sysdat1File, 4096> {
 public:
  // Opens SYSDAT1.DAT under SystemDir.
  void OpenDefault();
  // Clears flags 19 to 79 of systemFlags and bytes 1471 to 4095.
  void ClearReserved();
  // When SYSDAT1.DAT does not exist: fills the buffer with the default
  // record and saves it. An existing file, even an empty one, is left alone.
  void CreateDefault();
};

extern Sysdat1File sysdat1File;

}  // namespace kovra
