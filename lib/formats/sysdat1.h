// SYSDAT1.DAT in the system directory: the installation-wide settings, one
// 4096-byte record. Only record 1 is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"
#include "kovra/formats/single_record.h"

namespace kovra {

// The fields of the system record. Settings that no operation of the
// library reads are named by their offset; their defaults are written by
// CreateDefault and they pass through every load and save unchanged.
inline constexpr Field kSysdat1Fields[] = {
    {"bytes0", 0, 81, FieldType::kBytes},
    {"bbsName", 81, 41, FieldType::kText, 0, "Unnamed BBS"},
    {"sysopName", 122, 61, FieldType::kText, 0, "Joe Sysop"},
    {"archiveType", 183, 4, FieldType::kText, 0, "ZIP"},
    {"text187", 187, 16, FieldType::kText},
    {"scanCommand", 203, 81, FieldType::kText, 0, "SCAN.EXE %F /ALL /NOMEM"},
    // 14 archiver command lines, in pairs of an add and an extract command.
    {"archiverCommands[1]", 284, 81, FieldType::kText, 0, "PKZIP.EXE -a -ex %F"},
    {"archiverCommands[2]", 365, 81, FieldType::kText, 0, "PKUNZIP.EXE -o %F"},
    {"archiverCommands[3]", 446, 81, FieldType::kText, 0, "ARJ.EXE a %F"},
    {"archiverCommands[4]", 527, 81, FieldType::kText, 0, "ARJ.EXE e %F"},
    {"archiverCommands[5]", 608, 81, FieldType::kText, 0, "LHA.EXE a /m %F"},
    {"archiverCommands[6]", 689, 81, FieldType::kText, 0, "LHA.EXE e %F"},
    {"archiverCommands[7]", 770, 81, FieldType::kText, 0, "PAK.EXE a /c %F"},
    {"archiverCommands[8]", 851, 81, FieldType::kText, 0, "PAK.EXE e %F"},
    {"archiverCommands[9]", 932, 81, FieldType::kText, 0, "PAK.EXE a %F"},
    {"archiverCommands[10]", 1013, 81, FieldType::kText, 0, "PAK.EXE e %F"},
    {"archiverCommands[11]", 1094, 81, FieldType::kText, 0, "PKZIP.EXE -a -ex %F"},
    {"archiverCommands[12]", 1175, 81, FieldType::kText, 0, "PKUNZIP.EXE -o %F"},
    {"archiverCommands[13]", 1256, 81, FieldType::kText, 0, "RAR.EXE a %F"},
    {"archiverCommands[14]", 1337, 81, FieldType::kText, 0, "RAR.EXE e %F"},
    {"dateText", 1418, 9, FieldType::kText, 0, "01/01/90"},
    // Raised by NodeFile::CreateDefault for every node it numbers.
    {"nodeCount", 1427, 2, FieldType::kUnsigned},
    {"setting1429", 1429, 2, FieldType::kUnsigned},
    {"setting1431", 1431, 2, FieldType::kUnsigned},
    {"setting1433", 1433, 2, FieldType::kUnsigned},
    {"setting1435", 1435, 2, FieldType::kUnsigned},
    {"setting1437", 1437, 2, FieldType::kUnsigned, 60},
    {"setting1439", 1439, 2, FieldType::kUnsigned, 5},
    {"setting1441", 1441, 2, FieldType::kUnsigned, 60},
    {"setting1443", 1443, 2, FieldType::kUnsigned, 100},
    {"setting1445", 1445, 2, FieldType::kUnsigned, 10},
    {"setting1447", 1447, 2, FieldType::kUnsigned, 60},
    {"setting1449", 1449, 2, FieldType::kUnsigned, 1},
    {"setting1451", 1451, 2, FieldType::kUnsigned},
    {"setting1453", 1453, 2, FieldType::kUnsigned},
    {"setting1455", 1455, 2, FieldType::kUnsigned},
    {"setting1457", 1457, 4, FieldType::kUnsigned},
    // Flags 0 to 18 in use (0, 3 and 4 set by default), 19 to 79 reserved.
    {"systemFlags", 1461, 10, FieldType::kFlags, 0x19, nullptr, 19},
    {"reserved", 1471, 2625, FieldType::kReserved},
};

struct Sysdat1Record {
  static constexpr Layout kLayout = MakeLayout("SYSDAT1", 4096, kSysdat1Fields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr TextField bbsName = kLayout.Text("bbsName");
  static constexpr TextField sysopName = kLayout.Text("sysopName");
  static constexpr TextField archiveType = kLayout.Text("archiveType");
  static constexpr TextField scanCommand = kLayout.Text("scanCommand");
  static constexpr int kArchiverSlots = 14;
  // Slot k (1 to 14) of archiverCommands.
  static constexpr TextField ArchiverCommand(int k) {
    const TextField first = kLayout.Text("archiverCommands[1]");
    return {first.offset + first.width * size_t(k - 1), first.width};
  }
  static constexpr TextField dateText = kLayout.Text("dateText");
  static constexpr size_t nodeCount = kLayout.Offset("nodeCount");  // 16-bit
  static constexpr size_t systemFlags = kLayout.Offset("systemFlags");
};
static_assert(Sysdat1Record::ArchiverCommand(Sysdat1Record::kArchiverSlots).offset ==
              Sysdat1Record::kLayout.Offset("archiverCommands[14]"));

class Sysdat1File : public SingleRecordFile<Sysdat1File, Sysdat1Record::kSize> {
 public:
  // Opens SYSDAT1.DAT under SystemDir.
  void OpenDefault();
  // Clears flags 19 to 79 of systemFlags and bytes 1471 to 4095.
  void ClearReserved() { ClearReservedFields(Sysdat1Record::kLayout, record); }
  // When SYSDAT1.DAT does not exist: fills the buffer with the default
  // record and saves it. An existing file, even an empty one, is left alone.
  void CreateDefault();
};

}  // namespace kovra
