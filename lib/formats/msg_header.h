// MWORK\M<nnnn>.HDR: a conference's message headers, 1024-byte records in
// ascending order of their key.
#pragma once

#include <cstdint>

#include "../core/data_file.h"

namespace kovra {

class MsgHeaderFile : public RecordFile<1024> {
 public:
  // Opens MWORK\M%04d.HDR under SystemDir for the conference (zero-padded to
  // at least four digits: 7 gives M0007.HDR).
  void OpenConference(int16_t conference);
};

extern MsgHeaderFile msgHeaderFile;

}  // namespace kovra
