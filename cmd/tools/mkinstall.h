// The logic of kovra-mkinstall: a complete, consistent installation made in
// a directory, everything checked before anything is made, and what was made
// taken away again when making fails part way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovra/core/status.h"

namespace kovra::tools {

struct NewUser {
  std::string name;   // code page 437
  std::string alias;  // code page 437; empty for none
};

struct InstallationSpec {
  // As typed; a relative directory is stored as an absolute path, so that
  // the installation works from any working directory. It may exist.
  std::string dir;
  int32_t nodes = 2;        // 1 to 9999
  int32_t conferences = 4;  // 0 to 9999
  // The system directory as stored in SYSDAT2.DAT; empty for DIR/system and
  // a backslash.
  std::string systemDirText;
  std::vector<NewUser> users;
};

// Ok when the users can be added as given: at most 65534 of them, every
// name and alias of 1 to 60 bytes, none equal to another (a to z taken as A
// to Z, as the indexes compare), since a user is found by either.
Status CheckNewUsers(const std::vector<NewUser>& users);

// Ok when text can be stored as the system directory in SYSDAT2.DAT and every
// path the library builds under it stays within 80 characters.
Status CheckSystemDirText(const std::string& text);

// Makes the installation of spec and returns the system directory text it
// stored in *stored: DIR/system with SYSDAT1.DAT's default record and MWORK
// with every data file (the name indexes as complete empty tables, MCONF.DAT
// with M records, WHOSON.DAT with one per node, an empty header file per
// conference, the rest empty); DIR/node1 to DIR/nodeN, each with SYSDAT2.DAT
// naming the system directory, NODE.DAT numbered 1 to N by the library's
// node registration, and NWORK; users numbered 1, 2, ... in the order given,
// each an all-zero USERS.DAT record, its name in USERS.IDX and alias in
// ALIAS.IDX, and a row of M zero records in USERS.SPM.
// Before anything is made it checks the users, the node and conference
// counts, the stored text, every path the library builds under the system
// directory and under each node directory (within 80 characters), and that
// neither DIR/system nor any DIR/nodeN is there
// already ("holds an installation already" when DIR/system has its
// SYSDAT1.DAT); failing any, nothing is made. When making fails part way (a
// directory or file that cannot be made or written), it removes what it
// made, and only that, and fails with the reason, adding what it could not
// remove. The messages name the files as under spec.dir. The library's
// fatal errors are taken as failures while it runs; the hook in place
// before is put back.
Status CreateInstallation(const InstallationSpec& spec, std::string* stored);

}  // namespace kovra::tools
