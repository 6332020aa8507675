// A whole file held under one byte-range lock while a tool reads (or mends)
// it, so that the tool sees one consistent state of it: no other node's write
// lands in the middle of the reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kovra/core/locks.h"
#include "kovra/core/platform.h"
#include "kovra/core/status.h"
#include "kovra/core/stream.h"

namespace kovra::tools {

// The tools read a held file in pieces of about this many bytes (whole
// records each), inside the one hold of the file.
inline constexpr size_t kReadPiece = size_t(1) << 20;

class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { Close(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens path (an installation path or a host path: the path rule of
  // platform.h applies) and holds bytes 0 to its length in mode: shared
  // opens it for reading only (other readers go on, writers wait), exclusive
  // for reading and writing. The length is measured again once the hold is
  // had; when a writer changed it in between, the hold is taken afresh, so
  // the range held is the whole file. recordSize only makes a wait notice
  // speak of records. Waits at most one budget of the retry policy (wait.h)
  // in all; on failure nothing is held and the file is closed:
  //   NotFound, Ambiguous, PermissionDenied, ...: from the open;
  //   Busy: another program kept part of the file locked for the whole wait
  //         (the message names it where the system can tell);
  //   NoLocking: the file cannot be locked.
  Status Open(const std::string& path, LockMode mode, int32_t recordSize = 0);
  void Close();

  bool IsOpen() const { return stream_ != nullptr; }
  // The length of the file held, in bytes.
  int64_t length() const { return length_; }
  // The stream, for what the hold does not cover (identity, times).
  Stream* stream() { return stream_; }

  // Reads up to n bytes at offset inside the hold into buffer; *got is the
  // number read, less than n only where the file ends. No lock call is made:
  // the hold covers the read.
  Status Read(int64_t offset, void* buffer, size_t n, size_t* got);
  // Writes n bytes at offset (exclusive holds only), in the file before the
  // call returns.
  Status Write(int64_t offset, const void* buffer, size_t n);

 private:
  Stream* stream_ = nullptr;
  RangeHold hold_;
  int64_t length_ = 0;
  std::string path_;
};

// Who holds [offset, offset + length) of the open stream against mode, as
// ", held by process 4242 (bbs-node)", or "" when the system cannot tell.
std::string DescribeHolder(Stream* stream, int64_t offset, int64_t length, LockMode mode);

}  // namespace kovra::tools
