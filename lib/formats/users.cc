#include "users.h"

#include "../core/system.h"

namespace kovra {

void UsersFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.DAT"); }
void UsersSpmFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPM"); }
void UsersSpfFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\USERS.SPF"); }

}  // namespace kovra
