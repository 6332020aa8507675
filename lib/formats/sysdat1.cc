#include "sysdat1.h"

#include <cstring>

#include "../core/system.h"
#include "flags.h"

namespace kovra {
namespace {

constexpr const char* kArchiverDefaults[Sysdat1Record::kArchiverSlots] = {
    "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F",   "ARJ.EXE a %F",
    "ARJ.EXE e %F",        "LHA.EXE a /m %F",     "LHA.EXE e %F",
    "PAK.EXE a /c %F",     "PAK.EXE e %F",        "PAK.EXE a %F",
    "PAK.EXE e %F",        "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F",
    "RAR.EXE a %F",        "RAR.EXE e %F",
};

// The unnamed 16-bit settings from offset 1429 on, with their defaults.
struct IntegerDefault {
  size_t offset;
  uint16_t value;
};
constexpr IntegerDefault kIntegerDefaults[] = {
    {1429, 0},   {1431, 0},  {1433, 0},  {1435, 0}, {1437, 60}, {1439, 5}, {1441, 60},
    {1443, 100}, {1445, 10}, {1447, 60}, {1449, 1}, {1451, 0},  {1453, 0}, {1455, 0},
};
constexpr uint8_t kDefaultSystemFlags = 0x19;  // flags 0, 3 and 4

}  // namespace

void Sysdat1File::OpenDefault() { OpenIn(SystemDir, "SYSDAT1.DAT"); }

void Sysdat1File::ClearReserved() {
  ClearBits(record + Sysdat1Record::systemFlags, Sysdat1Record::kFirstReservedFlag,
            Sysdat1Record::kFlagBytes);
  std::memset(record + Sysdat1Record::reserved, 0, Sysdat1Record::kReservedLength);
}

void Sysdat1File::CreateDefault() {
  char full[kMaxPath + 1];
  if (!BuildPath(full, SystemDir, "SYSDAT1.DAT") || FileExists(full)) return;
  std::memset(record, 0, sizeof record);
  PutText(record, Sysdat1Record::bbsName, "Unnamed BBS");
  PutText(record, Sysdat1Record::sysopName, "Joe Sysop");
  PutText(record, Sysdat1Record::archiveType, "ZIP");
  PutText(record, Sysdat1Record::scanCommand, "SCAN.EXE %F /ALL /NOMEM");
  for (int k = 1; k <= Sysdat1Record::kArchiverSlots; ++k) {
    PutText(record, Sysdat1Record::ArchiverCommand(k), kArchiverDefaults[k - 1]);
  }
  PutText(record, Sysdat1Record::dateText, "01/01/90");
  PutU16(record, Sysdat1Record::nodeCount, 0);
  for (const IntegerDefault& d : kIntegerDefaults) PutU16(record, d.offset, d.value);
  PutU32(record, 1457, 0);
  record[Sysdat1Record::systemFlags] = kDefaultSystemFlags;
  Save();
}

}  // namespace kovra
