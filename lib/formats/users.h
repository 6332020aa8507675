// MWORK\USERS.DAT, MWORK\USERS.SPM and MWORK\USERS.SPF: the per-user files.
#pragma once

#include "../core/data_file.h"

namespace kovra {

// MWORK\USERS.DAT: one 1024-byte record per user; the record number is the
// user number.
class UsersFile : public RecordFile<1024> {
 public:
  void OpenDefault();
};

// MWORK\USERS.SPM: one 13-byte record per user and conference.
class UsersSpmFile : public RecordFile<13> {
 public:
  void OpenDefault();
};

// MWORK\USERS.SPF: 1-byte records; Count is the length in bytes.
class UsersSpfFile : public RecordFile<1> {
 public:
  void OpenDefault();
};

extern UsersFile usersFile;
extern UsersSpmFile usersSpmFile;
extern UsersSpfFile usersSpfFile;

}  // namespace kovra
