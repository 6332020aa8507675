#include "msg_header.h"

#include <cstdio>

#include "../core/system.h"

namespace kovra {

void MsgHeaderFile::OpenConference(int16_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, "MWORK\\M%04d.HDR", int(conference));
  OpenIn(SystemDir, name);
}

}  // namespace kovra
