#include "whoson.h"

#include "../core/system.h"

namespace kovra {

void WhosonFile::OpenDefault() { OpenIn(SystemDir, "MWORK\\WHOSON.DAT"); }

}  // namespace kovra
