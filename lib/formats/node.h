// NODE.DAT in a node directory: one 4096-byte record with the node's modem
// commands, its number and its security level. Only record 1 is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kovra/core/bytes.h"
#include "kovra/core/data_file.h"
#include "kovra/core/layout.h"
#include "kovra/formats/single_record.h"
#include "kovra/formats/sysdat1.h"

namespace kovra {

// The modem command texts hold "^M" (caret, capital M) where a carriage
// return is to be sent; the library stores them so and never translates them.
inline constexpr Field kNodeFields[] = {
    {"modemInit", 0, 81, FieldType::kText, 0, "ATS0=0Q0E0M0V1H0S2=43X1^M"},
    {"modemShort", 81, 5, FieldType::kText, 0, "ARQ"},
    {"modemReset", 86, 16, FieldType::kText, 0, "ATZ^M"},
    {"modemAnswer", 102, 16, FieldType::kText, 0, "ATA^M"},
    {"modemHangUp", 118, 16, FieldType::kText, 0, "ATH0^M"},
    {"modemOffHook", 134, 16, FieldType::kText, 0, "ATH1^M"},
    {"dateText", 150, 9, FieldType::kText, 0, "01/01/90"},
    // Given by NodeFile::CreateDefault from the system record's nodeCount.
    {"nodeNumber", 159, 2, FieldType::kUnsigned},
    {"setting161", 161, 2, FieldType::kUnsigned, 1},
    {"setting163", 163, 2, FieldType::kUnsigned, 5},
    {"setting165", 165, 2, FieldType::kUnsigned, 1},
    // 0 to 9999 as the kovra command stores it; read as whatever it holds.
    {"securityLevel", 167, 2, FieldType::kSigned},
    {"setting169", 169, 2, FieldType::kUnsigned, 3},
    {"setting171", 171, 2, FieldType::kUnsigned},
    {"bytes173", 173, 2, FieldType::kBytes},
    {"setting175", 175, 4, FieldType::kUnsigned, 2400},
    // Flags 0 to 10 in use (5 set by default; 10 has no default and is not
    // reserved), 11 to 79 reserved.
    {"nodeFlags", 179, 10, FieldType::kFlags, 0x20, nullptr, 11},
    {"reserved", 189, 3907, FieldType::kReserved},
};

struct NodeRecord {
  static constexpr Layout kLayout = MakeLayout("NODE", 4096, kNodeFields);
  static_assert(IsWellFormed(kLayout));
  static constexpr size_t kSize = kLayout.size;
  static constexpr TextField modemInit = kLayout.Text("modemInit");
  static constexpr TextField modemShort = kLayout.Text("modemShort");
  static constexpr TextField modemReset = kLayout.Text("modemReset");
  static constexpr TextField modemAnswer = kLayout.Text("modemAnswer");
  static constexpr TextField modemHangUp = kLayout.Text("modemHangUp");
  static constexpr TextField modemOffHook = kLayout.Text("modemOffHook");
  static constexpr TextField dateText = kLayout.Text("dateText");
  static constexpr size_t nodeNumber = kLayout.Offset("nodeNumber");        // 16-bit
  static constexpr size_t securityLevel = kLayout.Offset("securityLevel");  // signed
  static constexpr size_t nodeFlags = kLayout.Offset("nodeFlags");
};

class NodeFile : public SingleRecordFile<NodeFile, NodeRecord::kSize> {
 public:
  // system: the installation's SYSDAT1.DAT object, through which new nodes
  // are numbered.
  explicit NodeFile(Sysdat1File& system) : system_(system) {}

  // Opens NODE.DAT under NodeDir.
  void OpenDefault();
  // Clears flags 11 to 79 of nodeFlags and bytes 189 to 4095; flag 10 stays.
  void ClearReserved() { ClearReservedFields(NodeRecord::kLayout, record); }
  // When NODE.DAT does not exist, registers and numbers a new node: record 1
  // of SYSDAT1.DAT is held locked from its read to its write while nodeCount
  // is raised by one (so two nodes made at once get different numbers), and
  // the default node record gets that number. A SYSDAT1.DAT that is absent or
  // holds no first record goes to FatalError, with no counter raised and no
  // NODE.DAT written. Leaves the updated system record in the system object.
  void CreateDefault();
  int16_t GetSecurityLevel() const { return GetI16(record, NodeRecord::securityLevel); }
  // Stores level in the buffer only; the file is not written.
  void SetSecurityLevel(int16_t level) {
    PutI16(record, NodeRecord::securityLevel, level);
  }

 private:
  Sysdat1File& system_;
};

}  // namespace kovra
