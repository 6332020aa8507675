/*
 * Locates the node's SYSDAT2.DAT and, when it is absent, creates it with the node directory as its
 * system directory.
 */
#include "kovra/formats/sysdat2.h"

#include <cstring>
#include <string>

#include "kovra/core/fatal.h"
#include "kovra/core/globals.h"

namespace kovra {

void Sysdat2File::OpenDefault() { OpenIn(NodeDir, "SYSDAT2.DAT"); }

void Sysdat2File::CreateDefault() {
  char full[kMaxPath + 1];
  if (!BuildPath(full, NodeDir, "SYSDAT2.DAT") || FileExists(full)) return;
  std::string directory(NodeDir);
  // C:\NODE1 becomes C:\NODE1\, and an empty NodeDir becomes a lone backslash.
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  // Tested before the buffer is touched, so a refusal leaves both record and disk unchanged.
  if (!FitsField(directory, Sysdat2Record::systemDirectory)) {
    FatalError("Node directory too long for the system directory of SYSDAT2.DAT: %s\n",
               directory.c_str());
    return;
  }
  std::memset(record, 0, sizeof record);
  PutText(record, Sysdat2Record::systemDirectory, directory);
  Save();
}

}  // namespace kovra
