#include "user_index.h"

#include "../core/system.h"

namespace kovra {

void UserIndexFile::OpenIndex(int16_t which) {
  if (which == 0) {
    OpenIn(SystemDir, "MWORK\\USERS.IDX");
  } else if (which == 1) {
    OpenIn(SystemDir, "MWORK\\ALIAS.IDX");
  }
}

}  // namespace kovra
