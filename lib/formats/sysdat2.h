// SYSDAT2.DAT in a node directory: one 256-byte record naming the system
// directory, so that a program started for a node can find the installation.
#pragma once

#include <cstddef>

#include "../core/bytes.h"
#include "../core/data_file.h"
#include "single_record.h"

namespace kovra {

struct Sysdat2Record {
  static constexpr size_t kSize = 256;
  static constexpr TextField systemDirectory{0, 81};
  static constexpr size_t reserved = 81;
  static constexpr size_t kReservedLength = 175;
};

class Sysdat2File : public SingleRecordFile<Sysdat2File, 256> {
 public:
  // Opens SYSDAT2.DAT under NodeDir (usable before OpenSystemFiles).
  void OpenDefault();
  // Zeroes bytes 81 to 255.
  void ClearReserved();
  // When SYSDAT2.DAT does not exist: a record whose systemDirectory is
  // NodeDir with one backslash (none added when NodeDir ends in one). A
  // NodeDir that, with the backslash, does not fit the field goes to
  // FatalError and nothing is written.
  void CreateDefault();
};

extern Sysdat2File sysdat2File;

}  // namespace kovra
