// NODE.DAT in a node directory: one 4096-byte record with the node's modem
// commands, its number and its security level. Only record 1 is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../core/bytes.h"
#include "../core/data_file.h"
#include "single_record.h"

namespace kovra {

struct NodeRecord {
  static constexpr size_t kSize = 4096;
  static constexpr TextField modemInit{0, 81};
  static constexpr TextField modemShort{81, 5};
  static constexpr TextField modemReset{86, 16};
  static constexpr TextField modemAnswer{102, 16};
  static constexpr TextField modemHangUp{118, 16};
  static constexpr TextField modemOffHook{134, 16};
  static constexpr TextField dateText{150, 9};
  static constexpr size_t nodeNumber = 159;     // 16-bit
  static constexpr size_t securityLevel = 167;  // signed 16-bit
  static constexpr size_t nodeFlags = 179;
  static constexpr uint16_t kFlagBytes = 10;
  static constexpr int16_t kFirstReservedFlag = 11;
  static constexpr size_t reserved = 189;
  static constexpr size_t kReservedLength = 3907;
};

class NodeFile : public SingleRecordFile<NodeFile, 4096> {
 public:
  // Opens NODE.DAT under NodeDir.
  void OpenDefault();
  // Clears flags 11 to 79 of nodeFlags and bytes 189 to 4095; flag 10 stays.
  void ClearReserved();
  // When NODE.DAT does not exist, registers and numbers a new node: record 1
  // of SYSDAT1.DAT is held locked from its read to its write while nodeCount
  // is raised by one (so two nodes made at once get different numbers), and
  // the default node record gets that number. A SYSDAT1.DAT that is absent or
  // holds no first record goes to FatalError, with no counter raised and no
  // NODE.DAT written. Leaves the updated system record in sysdat1File.
  void CreateDefault();
  int16_t GetSecurityLevel() const { return GetI16(record, NodeRecord::securityLevel); }
  // Stores level in the buffer only; the file is not written.
  void SetSecurityLevel(int16_t level) {
    PutI16(record, NodeRecord::securityLevel, level);
  }
};

extern NodeFile nodeFile;

}  // namespace kovra
