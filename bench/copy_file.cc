// Copying a large file with CopyFileKeepingTime beside
// `cp --preserve=timestamps` in the same run.
//
//   build/bench/bench_copy_file [--benchmark_...]
//
// The source (KOVRA_BENCH_MB megabytes, 200 by default, of random bytes) is
// made in a fresh directory under TMPDIR (or /tmp) and removed at the end; it
// is read once before timing. Each contender copies it to its own
// destination in the same directory, new each time: the previous copy is
// removed before each iteration, outside the timing. Locking is detected as
// in a real run. At the end the copier's throughput is printed as a ratio to
// cp's.
#include "kovra/util/copy_file.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "rate_reporter.h"

namespace {

std::string directory, source, copied, cpCopied;
int64_t sourceBytes = 0;

void MakeSource() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/kovra-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  directory = pattern;
  source = directory + "/source.dat";
  copied = directory + "/copy.dat";
  cpCopied = directory + "/cp-copy.dat";
  const char* mb = std::getenv("KOVRA_BENCH_MB");
  sourceBytes = int64_t(mb ? std::atol(mb) : 200) * 1000 * 1000;
  std::FILE* out = std::fopen(source.c_str(), "wb");
  std::mt19937_64 random(11);
  std::vector<uint64_t> block(1 << 16);
  for (int64_t written = 0; written < sourceBytes;) {
    for (uint64_t& word : block) word = random();
    const size_t n =
        size_t(std::min<int64_t>(sourceBytes - written, int64_t(block.size() * 8)));
    std::fwrite(block.data(), 1, n, out);
    written += int64_t(n);
  }
  std::fclose(out);
  // A time in the past, with nanoseconds, that a copy must carry over.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
  ::utimensat(AT_FDCWD, source.c_str(), times, 0);
  std::vector<char> buffer(1 << 16);
  std::FILE* in = std::fopen(source.c_str(), "rb");
  while (in && std::fread(buffer.data(), 1, buffer.size(), in) > 0) {
  }
  if (in) std::fclose(in);
}

bool SameTime(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
         sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec && sa.st_size == sb.st_size;
}

void CopyKeepingTime(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(copied.c_str());
    state.ResumeTiming();
    if (!kovra::CopyFileKeepingTime(source.c_str(), copied.c_str())) {
      state.SkipWithError("copy failed");
      return;
    }
  }
  if (!SameTime(source, copied)) state.SkipWithError("copy differs in size or time");
  state.SetBytesProcessed(state.iterations() * sourceBytes);
}

void CpPreserveTimestamps(benchmark::State& state) {
  const std::string command =
      "cp --preserve=timestamps '" + source + "' '" + cpCopied + "'";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(cpCopied.c_str());
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  if (!SameTime(source, cpCopied)) state.SkipWithError("copy differs in size or time");
  state.SetBytesProcessed(state.iterations() * sourceBytes);
}

BENCHMARK(CopyKeepingTime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CpPreserveTimestamps)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto copier = rates().find("CopyKeepingTime");
    const auto cp = rates().find("CpPreserveTimestamps");
    if (copier == rates().end() || cp == rates().end()) return;
    std::printf(
        "\nCopyFileKeepingTime %.1f MB/s, cp --preserve=timestamps %.1f MB/s, "
        "copier/cp %.3f\n",
        copier->second / 1e6, cp->second / 1e6, copier->second / cp->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kovra::DetectShare();
  MakeSource();
  std::printf("source %s: %lld bytes\n", source.c_str(), (long long)sourceBytes);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}
