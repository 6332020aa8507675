// What the fuzz targets share: files held in memory that record every byte
// the library reads or writes, a platform that hands them to the library in
// place of files on disk, and the library's global state put back for each
// input (one process runs every input, and the library keeps its state in
// globals).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovra/core/fatal.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "kovra/core/wait.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kovra/text/text_reader.h"

namespace kovra::fuzz {

// A failed check: prints what and aborts, which the fuzzer reports with the
// input that led there.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
  std::abort();
}
inline void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// The bytes of one file, shared between the fuzz target and the open file
// the library holds, with every transfer the library made since the last
// Clear.
struct MemoryBytes {
  std::vector<uint8_t> bytes;
  // The file's length when it is not bytes.size(): a target that keeps a
  // large file from input to input sets it instead of resizing.
  int64_t length = -1;
  int64_t Length() const { return length < 0 ? int64_t(bytes.size()) : length; }
  struct Access {
    bool write;
    int64_t offset;
    size_t n;
  };
  std::vector<Access> accesses;
  // Shortens every read by this many bytes from the end of the file, as if
  // another node had cut the file (0: none).
  int64_t shortenReads = 0;
};

class MemoryFile : public test::StubFile {
 public:
  explicit MemoryFile(std::shared_ptr<MemoryBytes> data) : data_(std::move(data)) {}

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    data_->accesses.push_back({false, offset, n});
    *done = 0;
    const int64_t size = data_->Length() - data_->shortenReads;
    if (offset < 0) return Status::Invalid("negative offset");
    if (offset < size) {
      *done = size_t(std::min<int64_t>(int64_t(n), size - offset));
      std::memcpy(buffer, data_->bytes.data() + offset, *done);
    }
    return Status::Ok();
  }
  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    data_->accesses.push_back({true, offset, n});
    if (offset < 0) return Status::Invalid("negative offset");
    if (data_->bytes.size() < size_t(offset) + n) data_->bytes.resize(size_t(offset) + n);
    if (data_->length >= 0) data_->length = std::max(data_->length, offset + int64_t(n));
    std::memcpy(data_->bytes.data() + offset, buffer, n);
    *done = n;
    return Status::Ok();
  }
  Status Size(int64_t* size) override {
    *size = data_->Length();
    return Status::Ok();
  }

 private:
  std::shared_ptr<MemoryBytes> data_;
};

// Reporters for the library's hooks: a fatal error is part of the answer
// for some inputs, so it is counted and returns.
inline int& FatalCount() {
  static int count = 0;
  return count;
}
inline void CountFatal(const char*, ...) { ++FatalCount(); }

// The library as a fresh program finds it: every stream and reader closed,
// locking on, waits of one try and virtual time (so a refused lock costs
// nothing), fatal errors counted. Returns the platform in place for the whole
// run (made by the first call), which serves a target's files from memory
// through its openInstead.
inline test::ForwardingPlatform& ResetLibrary() {
  static test::ForwardingPlatform platform;
  CloseAllTextReaders();
  CloseAllStreams();
  platform.virtualTime = true;
  platform.readFault = {};
  platform.writeFault = {};
  platform.lockFault = {};
  platform.sizeFault = {};
  FatalError = CountFatal;
  FatalCount() = 0;
  SetRetryPolicy(RetryPolicy{1, 1, false});
  ShareLoaded = 1;
  (void)SetSystemDir("C:\\FUZZ");
  (void)SetNodeDir("C:\\FUZZ\\NODE1");
  MconfCount = 0;
  FareaCount = 0;
  return platform;
}

}  // namespace kovra::fuzz
