// The record files whose contents the library moves but does not interpret.
#pragma once

#include "kovra/core/data_file.h"

namespace kovra {

// MWORK\MCONF.DAT: one 1024-byte record per conference.
class MconfFile : public RecordFile<1024> {
 public:
  void OpenDefault();
};

// MWORK\NETWORK.DAT: 256-byte records.
class NetworkFile : public RecordFile<256> {
 public:
  void OpenDefault();
};

// MWORK\FAREA.DAT: 4096-byte records.
class FareaFile : public RecordFile<4096> {
 public:
  void OpenDefault();
};

// NWORK\DOORS.TMP in the node directory: 42-byte records.
class DoorsTmpFile : public RecordFile<42> {
 public:
  void OpenDefault();
};

// A named file NWORK\<name> in the node directory: 256-byte records.
class NworkFile : public RecordFile<256> {
 public:
  // Opens NWORK\ followed by name under NodeDir; a joined path of more than
  // kMaxPath characters goes to FatalError and opens nothing.
  void OpenNamed(const char* name);
};

}  // namespace kovra
