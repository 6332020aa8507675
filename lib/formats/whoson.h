// MWORK\WHOSON.DAT: one 4096-byte record per node, record n for node n.
#pragma once

#include "../core/data_file.h"

namespace kovra {

class WhosonFile : public RecordFile<4096> {
 public:
  void OpenDefault();
};

extern WhosonFile whosonFile;

}  // namespace kovra
