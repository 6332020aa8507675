// kovra-hold-record FILE: holds record 1 of a node file locked, as a node
// does from its read of the record to its write, for as long as the caller
// wants: prints "held" once the lock is taken and keeps it until standard
// input closes, then prints "released". Used by samba_interop.sh to show
// that an SMB client of a server sharing the installation cannot lock bytes
// that a node holds.
//
// Exit code 0 after a hold, 1 when the file does not exist, locking does not
// work, or the record could not be held.

#include <unistd.h>

#include <cstdio>

#include "kovra/core/data_file.h"
#include "kovra/core/share.h"

namespace {

// NODE.DAT: records of 4096 bytes, of which a node uses the first.
class NodeRecords : public kovra::RecordFile<4096> {};
NodeRecords file;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovra-hold-record FILE\n");
    return 1;
  }
  if (!kovra::DetectShare()) {
    std::fprintf(stderr, "kovra-hold-record: byte-range locking does not work here\n");
    return 1;
  }
  // Open would create a missing file empty; a holder must find it.
  if (!kovra::FileExists(argv[1])) {
    std::fprintf(stderr, "kovra-hold-record: no such file: %s\n", argv[1]);
    return 1;
  }
  file.Open(argv[1]);
  if (!file.isOpen) return 1;

  kovra::RangeHold hold = file.HoldRecords(1);
  if (hold.outcome() != kovra::LockOutcome::kLocked) {
    std::fprintf(stderr, "kovra-hold-record: record 1 of %s not held (outcome %d)\n",
                 file.path, static_cast<int>(hold.outcome()));
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);

  char buffer[256];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }

  hold.Release();
  file.Close();
  std::printf("released\n");
  return 0;
}
