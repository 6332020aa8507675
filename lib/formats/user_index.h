// MWORK\USERS.IDX and MWORK\ALIAS.IDX: the hashed name indexes that turn a
// user's name or alias into the user's number.
#pragma once

#include <cstdint>

#include "../core/data_file.h"

namespace kovra {

class UserIndexFile : public RecordFile<65> {
 public:
  // 0 opens MWORK\USERS.IDX, 1 opens MWORK\ALIAS.IDX under SystemDir; any
  // other value leaves the object exactly as it was.
  void OpenIndex(int16_t which);
};

extern UserIndexFile usersIdxFile;
extern UserIndexFile aliasIdxFile;

}  // namespace kovra
