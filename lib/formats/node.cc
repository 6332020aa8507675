#include "node.h"

#include <cstring>

#include "../core/fatal.h"
#include "../core/system.h"
#include "flags.h"
#include "sysdat1.h"

namespace kovra {
namespace {

struct IntegerDefault {
  size_t offset;
  uint16_t value;
};
// The unnamed 16-bit settings at 161 to 171 (165 holds 1, securityLevel 0).
constexpr IntegerDefault kIntegerDefaults[] = {
    {161, 1}, {163, 5}, {165, 1}, {NodeRecord::securityLevel, 0}, {169, 3}, {171, 0},
};
constexpr size_t kBaudSetting = 175;         // 32-bit
constexpr uint8_t kDefaultNodeFlags = 0x20;  // flag 5

}  // namespace

void NodeFile::OpenDefault() { OpenIn(NodeDir, "NODE.DAT"); }

void NodeFile::ClearReserved() {
  ClearBits(record + NodeRecord::nodeFlags, NodeRecord::kFirstReservedFlag,
            NodeRecord::kFlagBytes);
  std::memset(record + NodeRecord::reserved, 0, NodeRecord::kReservedLength);
}

void NodeFile::CreateDefault() {
  char nodePath[kMaxPath + 1];
  char systemPath[kMaxPath + 1];
  if (!BuildPath(nodePath, NodeDir, "NODE.DAT") || FileExists(nodePath)) return;
  if (!BuildPath(systemPath, SystemDir, "SYSDAT1.DAT")) return;
  if (!FileExists(systemPath)) {
    FatalError("Unable to number the new node: %s does not exist\n", systemPath);
    return;
  }

  std::memset(record, 0, sizeof record);
  PutText(record, NodeRecord::modemInit, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  PutText(record, NodeRecord::modemShort, "ARQ");
  PutText(record, NodeRecord::modemReset, "ATZ^M");
  PutText(record, NodeRecord::modemAnswer, "ATA^M");
  PutText(record, NodeRecord::modemHangUp, "ATH0^M");
  PutText(record, NodeRecord::modemOffHook, "ATH1^M");

  // Register the node: read, raise and write back nodeCount with the system
  // record held, so that a node created at the same moment elsewhere waits
  // for this one's number to be written before it reads its own.
  sysdat1File.OpenDefault();
  if (!sysdat1File.isOpen) return;
  {
    RangeHold hold = sysdat1File.WaitForRecords(1);
    if (!hold.ok()) {
      sysdat1File.Close();
      FatalError("Unable to number the new node: record 1 of %s cannot be locked\n",
                 systemPath);
      return;
    }
    if (!sysdat1File.ReadIfPresent(1)) {
      hold.Release();
      sysdat1File.Close();
      FatalError("Unable to number the new node: %s holds no system record\n",
                 systemPath);
      return;
    }
    PutU16(sysdat1File.record, Sysdat1Record::nodeCount,
           uint16_t(GetU16(sysdat1File.record, Sysdat1Record::nodeCount) + 1));
    sysdat1File.ClearReserved();
    sysdat1File.Write(1);
  }
  sysdat1File.Close();

  PutU16(record, NodeRecord::nodeNumber,
         GetU16(sysdat1File.record, Sysdat1Record::nodeCount));
  for (const IntegerDefault& d : kIntegerDefaults) PutU16(record, d.offset, d.value);
  PutU32(record, kBaudSetting, 2400);
  PutText(record, NodeRecord::dateText, "01/01/90");
  record[NodeRecord::nodeFlags] = kDefaultNodeFlags;
  Save();
}

}  // namespace kovra
