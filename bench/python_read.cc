// One record read as the Python module reads it (Installation.read), in
// C++: the file opened for reading, its length taken, the record held
// shared, read, and the file closed. bench/compare.sh times the module's
// read of the same record beside it: the difference is the binding's own
// cost (the arguments, the GIL, the record object).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovra/kovra.h"

namespace {

using namespace kovra;

std::string TempPath() {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/kovra-bench-" +
         std::to_string(::getpid()) + "-NODE.DAT";
}

void BM_ReadAsPythonReads(benchmark::State& state) {
  const std::string path = TempPath();
  {
    std::vector<char> record(NodeRecord::kSize, 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, record.data(), record.size()) != ssize_t(record.size())) std::abort();
    ::close(fd);
  }
  DetectShare();
  std::vector<uint8_t> bytes(NodeRecord::kSize);
  OpenFlags flags;
  flags.read = true;
  for (auto _ : state) {
    Status why;
    Stream* stream = OpenStream(path, flags, ShareMode::kDenyNone, &why);
    if (stream == nullptr) std::abort();
    stream->Locks().SetRecordSize(NodeRecord::kSize);
    if (FileLength64(stream) < int64_t(NodeRecord::kSize)) std::abort();
    {
      const RangeHold hold = HoldRange(stream, 0, NodeRecord::kSize, LockMode::kShared);
      size_t items = 0;
      if (!hold.ok() || stream->Seek(0, kSeekSet) != 0 ||
          !LockedTransfer(stream, bytes.data(), bytes.size(), 1, false, &items).ok()) {
        std::abort();
      }
    }
    CloseStream(stream);
    benchmark::DoNotOptimize(bytes.data());
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_ReadAsPythonReads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
