// Record transfers through the record-file objects (locking on) beside raw
// pread/pwrite of the same bytes, bare and between an fcntl lock and unlock
// of the record (what a locked transfer cannot do without), for 4096-byte
// and 65-byte records.
//
//   bench_record_file                      the benchmarks
//   bench_record_file --loop=N [KIND]      N transfers and nothing else, to
//                                          count system calls with strace -c
//                                          or instructions with callgrind
//                                          (bench/instructions.sh)
// KIND is read or write, then 65 or 4096, with floor- before it for the bare
// lock, transfer and unlock of BM_RawLocked*: floor-read65, write4096, ...
// Without KIND, N reads and N writes of 4096-byte records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovra/kovra.h"
#include "paired.h"

namespace {

using namespace kovra;

constexpr int32_t kRecords = 1024;

template <int32_t Size>
class BenchFile : public RecordFile<Size> {};

std::string TempPath(const char* name) {
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/kovra-bench-" +
         std::to_string(::getpid()) + "-" + name;
}

template <int32_t Size>
struct Fixture {
  Fixture() : path(TempPath(std::to_string(Size).c_str())) {
    std::vector<char> zeros(static_cast<size_t>(Size) * kRecords, 0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (::write(fd, zeros.data(), zeros.size()) != ssize_t(zeros.size())) std::abort();
    ::close(fd);
    DetectShare();
    file.Open(path.c_str());
    // The file is created lower-case; Open stores the path upper-cased and the
    // platform finds it again by its case-blind lookup.
    if (!file.isOpen) std::abort();
  }
  ~Fixture() {
    file.Close();
    std::remove(path.c_str());
  }
  std::string path;
  BenchFile<Size> file;
};

template <int32_t Size>
void BM_RecordRead(benchmark::State& state) {
  Fixture<Size> f;
  int32_t n = 0;
  for (auto _ : state) {
    f.file.Read(n % kRecords + 1);
    benchmark::DoNotOptimize(f.file.record[0]);
    ++n;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

template <int32_t Size>
void BM_RecordWrite(benchmark::State& state) {
  Fixture<Size> f;
  int32_t n = 0;
  for (auto _ : state) {
    f.file.record[0] = uint8_t(n);
    f.file.Write(n % kRecords + 1);
    ++n;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

template <int32_t Size>
void BM_RawPread(benchmark::State& state) {
  Fixture<Size> f;
  const int fd = ::open(f.path.c_str(), O_RDWR);
  std::vector<char> buffer(Size);
  int64_t n = 0;
  for (auto _ : state) {
    if (::pread(fd, buffer.data(), Size, (n % kRecords) * Size) != Size) std::abort();
    benchmark::DoNotOptimize(buffer[0]);
    ++n;
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

template <int32_t Size>
void BM_RawPwrite(benchmark::State& state) {
  Fixture<Size> f;
  const int fd = ::open(f.path.c_str(), O_RDWR);
  std::vector<char> buffer(Size, 1);
  int64_t n = 0;
  for (auto _ : state) {
    buffer[0] = char(n);
    if (::pwrite(fd, buffer.data(), Size, (n % kRecords) * Size) != Size) std::abort();
    ++n;
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}

// The raw transfer of record n (from 0) between an open-file lock of the
// record and its unlock.
template <int32_t Size>
void RawLockedTransfer(int fd, char* buffer, int64_t n, bool write) {
  const off_t at = off_t((n % kRecords) * Size);
  struct flock fl = {};
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = Size;
  fl.l_type = F_WRLCK;  // as the library locks a record for either
  ::fcntl(fd, F_OFD_SETLK, &fl);
  buffer[0] = char(n);
  const ssize_t moved = write ? ::pwrite(fd, buffer, Size, at) : ::pread(fd, buffer, Size, at);
  if (moved != Size) std::abort();
  fl.l_type = F_UNLCK;
  ::fcntl(fd, F_OFD_SETLK, &fl);
  benchmark::DoNotOptimize(buffer[0]);
}

template <int32_t Size>
void RawLocked(benchmark::State& state, bool write) {
  Fixture<Size> f;
  const int fd = ::open(f.path.c_str(), O_RDWR);
  std::vector<char> buffer(Size, 1);
  int64_t n = 0;
  for (auto _ : state) RawLockedTransfer<Size>(fd, buffer.data(), n++, write);
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * Size);
}
template <int32_t Size>
void BM_RawLockedPread(benchmark::State& state) {
  RawLocked<Size>(state, false);
}
template <int32_t Size>
void BM_RawLockedPwrite(benchmark::State& state) {
  RawLocked<Size>(state, true);
}

// The library's transfers and the locked floor's on the same file, a block
// of each in turn (bench::Paired): the counter ratio is the library's time
// over the floor's.
template <int32_t Size, bool kWrite>
void BM_Paired(benchmark::State& state) {
  constexpr int kBlock = 64;
  Fixture<Size> f;
  const int fd = ::open(f.path.c_str(), O_RDWR);
  std::vector<char> buffer(Size, 1);
  int32_t mine = 0;
  int64_t floor = 0;
  bench::Paired(
      state,
      [&] {
        for (int i = 0; i < kBlock; ++i) {
          const int32_t record = mine++ % kRecords + 1;
          if constexpr (kWrite) {
            f.file.record[0] = uint8_t(record);
            f.file.Write(record);
          } else {
            f.file.Read(record);
            benchmark::DoNotOptimize(f.file.record[0]);
          }
        }
      },
      [&] {
        for (int i = 0; i < kBlock; ++i) {
          RawLockedTransfer<Size>(fd, buffer.data(), floor++, kWrite);
        }
      });
  ::close(fd);
}

BENCHMARK(BM_RawLockedPread<4096>);
BENCHMARK(BM_RawLockedPwrite<4096>);
BENCHMARK(BM_RawLockedPread<65>);
BENCHMARK(BM_RawLockedPwrite<65>);
BENCHMARK(BM_RecordRead<4096>);
BENCHMARK(BM_RawPread<4096>);
BENCHMARK(BM_RecordWrite<4096>);
BENCHMARK(BM_RawPwrite<4096>);
BENCHMARK(BM_RecordRead<65>);
BENCHMARK(BM_RawPread<65>);
BENCHMARK(BM_RecordWrite<65>);
BENCHMARK(BM_RawPwrite<65>);
BENCHMARK(BM_Paired<4096, false>)->Name("BM_PairedRead/4096");
BENCHMARK(BM_Paired<4096, true>)->Name("BM_PairedWrite/4096");
BENCHMARK(BM_Paired<65, false>)->Name("BM_PairedRead/65");
BENCHMARK(BM_Paired<65, true>)->Name("BM_PairedWrite/65");

}  // namespace

// The loop of --loop: n transfers of one kind on a fixture's file.
template <int32_t Size>
int Loop(long n, bool write, bool floor) {
  Fixture<Size> f;
  std::vector<char> buffer(Size, 1);
  const int fd = floor ? ::open(f.path.c_str(), O_RDWR) : -1;
  for (long i = 0; i < n; ++i) {
    const int32_t record = int32_t(i % kRecords);
    if (!floor) {
      if (write) {
        f.file.Write(record + 1);
      } else {
        f.file.Read(record + 1);
      }
      continue;
    }
    RawLockedTransfer<Size>(fd, buffer.data(), record, write);
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--loop=", 7) == 0) {
    const long loops = std::atol(argv[1] + 7);
    if (argc == 3) {
      std::string kind = argv[2];
      const bool floor = kind.rfind("floor-", 0) == 0;
      if (floor) kind.erase(0, 6);
      if (kind == "read65") return Loop<65>(loops, false, floor);
      if (kind == "write65") return Loop<65>(loops, true, floor);
      if (kind == "read4096") return Loop<4096>(loops, false, floor);
      if (kind == "write4096") return Loop<4096>(loops, true, floor);
      std::fprintf(stderr, "unknown kind %s\n", argv[2]);
      return 2;
    }
    Fixture<4096> f;
    std::fprintf(stderr, "start\n");
    for (long i = 0; i < loops; ++i) {
      f.file.Read(int32_t(i % kRecords) + 1);
      f.file.Write(int32_t(i % kRecords) + 1);
    }
    std::fprintf(stderr, "done\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
