#include "kovra/formats/node.h"

#include "kovra/core/fatal.h"
#include "kovra/core/globals.h"

namespace kovra {

void NodeFile::OpenDefault() { OpenIn(NodeDir, "NODE.DAT"); }

void NodeFile::CreateDefault() {
  char nodePath[kMaxPath + 1];
  char systemPath[kMaxPath + 1];
  if (!BuildPath(nodePath, NodeDir, "NODE.DAT") || FileExists(nodePath)) return;
  if (!BuildPath(systemPath, SystemDir, "SYSDAT1.DAT")) return;
  if (!FileExists(systemPath)) {
    FatalError("Unable to number the new node: %s does not exist\n", systemPath);
    return;
  }

  // Register the node: read, raise and write back nodeCount with the system
  // record held, so that a node created at the same moment elsewhere waits
  // for this one's number to be written before it reads its own.
  system_.OpenDefault();
  if (!system_.isOpen) return;
  {
    RangeHold hold = system_.HoldRecords(1, 1, Deadline::AsRecords());
    if (!hold.ok()) {
      system_.Close();
      FatalError("Unable to number the new node: record 1 of %s cannot be locked\n",
                 systemPath);
      return;
    }
    if (!system_.ReadIfPresent(1)) {
      hold.Release();
      system_.Close();
      FatalError("Unable to number the new node: %s holds no system record\n",
                 systemPath);
      return;
    }
    PutU16(system_.record, Sysdat1Record::nodeCount,
           uint16_t(GetU16(system_.record, Sysdat1Record::nodeCount) + 1));
    system_.ClearReserved();
    system_.Write(1);
  }
  system_.Close();

  FillDefaults(NodeRecord::kLayout, record);
  PutU16(record, NodeRecord::nodeNumber,
         GetU16(system_.record, Sysdat1Record::nodeCount));
  Save();
}

}  // namespace kovra
