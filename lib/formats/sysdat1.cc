/*
 * Locates the system record's file and creates it from the layout's defaults when absent.
 */
#include "kovra/formats/sysdat1.h"

#include "kovra/core/globals.h"

namespace kovra {

void Sysdat1File::OpenDefault() { OpenIn(SystemDir, "SYSDAT1.DAT"); }

void Sysdat1File::CreateDefault() {
  char full[kMaxPath + 1];
  if (!BuildPath(full, SystemDir, "SYSDAT1.DAT") || FileExists(full)) return;
  FillDefaults(Sysdat1Record::kLayout, record);
  // Save opens and closes the file itself, so none is opened before it.
  Save();
}

}  // namespace kovra
