// FindHeader on a header file of 100000 records: searches per second, and
// reads per search (each record read takes one lock attempt when nothing
// else holds the file, so the lock statistics count the reads).
//   build/bench/bench_msg_header
#include "kovra/formats/msg_header.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "kovra/core/bytes.h"
#include "kovra/core/share.h"
#include "kovra/installation.h"

namespace {

constexpr int32_t kRecords = 100000;

// A system directory with MWORK\M0001.HDR of kRecords records, keys 2, 4,
// 6 and so on (odd keys are missing); removed at exit.
const std::string& Installation() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kovra-bench-hdr-XXXXXX";
    const std::string d = ::mkdtemp(pattern);
    std::filesystem::create_directories(d + "/MWORK");
    const std::string path = d + "/MWORK/M0001.HDR";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, off_t(kRecords) * 1024) != 0) std::abort();
    for (int32_t n = 1; n <= kRecords; ++n) {
      uint8_t key[4];
      kovra::PutI32(key, 0, 2 * n);
      if (::pwrite(fd, key, 4,
                   off_t(n - 1) * 1024 + off_t(kovra::MsgHeaderRecord::headerKey)) != 4) {
        std::abort();
      }
    }
    ::close(fd);
    std::atexit([] { std::filesystem::remove_all(Installation()); });
    return d;
  }();
  return dir;
}

// Arg 0: keys that are present; 1: keys that are missing.
void BM_FindHeader(benchmark::State& state) {
  const bool missing = state.range(0) == 1;
  kovra::DetectShare();
  kovra::SetSystemDir(Installation().c_str());
  kovra::msgHeaderFile.OpenConference(1);
  if (kovra::msgHeaderFile.Count() != kRecords) {
    state.SkipWithError("header file not as built");
    return;
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int32_t> record(1, kRecords);
  kovra::ResetLockStatistics();
  int64_t searches = 0, found = 0;
  for (auto _ : state) {
    const int32_t key = 2 * record(random) - (missing ? 1 : 0);
    const int32_t r = kovra::msgHeaderFile.FindHeader(key);
    benchmark::DoNotOptimize(r);
    found += r > 0;
    ++searches;
  }
  const kovra::LockStatistics stats = kovra::GetLockStatistics();
  kovra::msgHeaderFile.Close();
  state.counters["reads_per_search"] = double(stats.attempts) / double(searches);
  state.counters["lock_busy"] = double(stats.busy);
  state.counters["found"] = double(found) / double(searches);
  state.counters["searches"] =
      benchmark::Counter(double(searches), benchmark::Counter::kIsRate);
  state.SetLabel(std::string("locking ") + (kovra::ShareLoaded ? "on" : "off"));
}
BENCHMARK(BM_FindHeader)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
