// SYSDAT2.DAT in a node directory: one 256-byte record naming the system
// directory, so that a program started for a node can find the installation.
#pragma once

#include <cstddef>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"
#include "kovra/formats/single_record.h"

namespace kovra {

inline constexpr Field kSysdat2Fields[] = {
    // The system directory as stored, used exactly so (a drive-letter path
    // from the installation's own software, or a host path).
    {"systemDirectory", 0, 81, FieldType::kText},
    {"reserved", 81, 175, FieldType::kReserved},
};

struct Sysdat2Record {
  static constexpr Layout kLayout = MakeLayout("SYSDAT2", 256, kSysdat2Fields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr TextField systemDirectory = kLayout.Text("systemDirectory");
};

class Sysdat2File : public SingleRecordFile<Sysdat2File, Sysdat2Record::kSize> {
 public:
  // Opens SYSDAT2.DAT under NodeDir (usable before OpenSystemFiles).
  void OpenDefault();
  // Zeroes bytes 81 to 255.
  void ClearReserved() { ClearReservedFields(Sysdat2Record::kLayout, record); }
  // When SYSDAT2.DAT does not exist: a record whose systemDirectory is
  // NodeDir with one backslash (none added when NodeDir ends in one). A
  // NodeDir that, with the backslash, does not fit the field goes to
  // FatalError and nothing is written.
  void CreateDefault();
};

}  // namespace kovra
