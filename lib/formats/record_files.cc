/*
 * Ties each record class to its path: MWORK files under SystemDir, NWORK files under NodeDir.
 */
#include "kovra/formats/record_files.h"

#include <string>

#include "kovra/core/globals.h"

namespace kovra {

void MconfFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\MCONF.DAT"); }
void NetworkFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\NETWORK.DAT"); }
void FareaFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\FAREA.DAT"); }
void DoorsTmpFile::OpenDefault() { OpenIn(NodeDir, "NWORK\\DOORS.TMP"); }

void NworkFile::OpenNamed(const char* name) {
  // The temporary string lives until OpenIn returns, keeping the pointer valid; name must not be
  // null.
  OpenIn(NodeDir, (std::string("NWORK\\") + name).c_str());
}

}  // namespace kovra
