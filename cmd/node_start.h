// How a program started for one node finds its installation: the node
// directory from the command line, the system directory from the node's
// SYSDAT2.DAT. Shared by the command and the tools beside it.
#pragma once

#include <cstdio>
#include <string>

#include "kovra.h"

namespace kovra::cmd {

// Whether the data file name exists in NodeDir. A file the program reads
// must exist already: opening it would create an empty one, which the node
// directory should not be left with. On false, *why says so ("File not
// found: ..."), or is empty when FatalError has reported a path too long.
inline bool RequireNodeFile(const char* name, std::string* why) {
  char full[kMaxPath + 1];
  why->clear();
  if (!BuildPath(full, NodeDir, name)) return false;
  if (FileExists(full)) return true;
  *why = std::string("File not found: ") + full + "\n";
  return false;
}

// Sets NodeDir to pathToNode, with one backslash added when it does not end
// in one, reads record 1 of SYSDAT2.DAT there and sets SystemDir to the
// system directory it names, exactly as stored. On false, *why holds the
// message (ending in a newline), or is empty when FatalError reported it.
inline bool EnterNode(const char* pathToNode, std::string* why) {
  std::string node = pathToNode;
  if (node.empty() || node.back() != '\\') node += '\\';
  if (!SetNodeDir(node.c_str())) {
    *why = "Node directory longer than " + std::to_string(kMaxPath) +
           " characters: " + pathToNode + "\n";
    return false;
  }
  if (!RequireNodeFile("SYSDAT2.DAT", why)) return false;
  sysdat2File.Load();
  if (!IsTerminated(sysdat2File.record, Sysdat2Record::systemDirectory)) {
    *why = std::string("System directory in ") + sysdat2File.path +
           " is not terminated within " +
           std::to_string(Sysdat2Record::systemDirectory.width) + " bytes\n";
    return false;
  }
  SetSystemDir(reinterpret_cast<const char*>(sysdat2File.record));
  return true;
}

}  // namespace kovra::cmd
