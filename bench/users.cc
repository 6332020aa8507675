// AddConferenceCounterToAll over 65534 users, beside a plain loop of pread
// and pwrite over the same USERS.SPM records in the same run (and the same
// loop with an fcntl lock and unlock around each record, which is what the
// library adds: each record is held from its read to its write). The
// counter allocs/record is the number of allocations (operator new, which
// the library's containers and strings use) made per record while
// AddConferenceCounterToAll runs, after a first run: it must be 0.
//
//   build/bench/bench_users
//   build/bench/bench_users --loop=N [floor]   N runs over every user and
//       nothing else (floor: of the locked plain loop), to count
//       instructions with callgrind (bench/instructions.sh)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "kovra/kovra.h"
#include "paired.h"

namespace {
// Every allocation of the program is counted.
uint64_t allocations = 0;
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the free below for one of memory from the operator new it sees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kovra;

constexpr int32_t kUsers = 65534;
constexpr int16_t kConferences = 4;
constexpr int16_t kConference = 3;

struct Installation {
  std::string dir;
  std::string spm;

  Installation() {
    dir = (std::filesystem::temp_directory_path() /
           ("kovra-bench-users-" + std::to_string(::getpid())))
              .string();
    std::filesystem::create_directories(dir + "/MWORK");
    spm = dir + "/MWORK/USERS.SPM";
    // USERS.DAT only has to have its length; its records are not read.
    for (const auto& [name, size] :
         {std::pair<std::string, uint64_t>{"USERS.DAT", uint64_t(kUsers) * 1024},
          {"USERS.SPM", uint64_t(kUsers) * kConferences * 13}}) {
      const int fd =
          ::open((dir + "/MWORK/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
      if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0) std::abort();
      ::close(fd);
    }
  }
  ~Installation() { std::filesystem::remove_all(dir); }
};

Installation& Shared() {
  static Installation installation;
  return installation;
}

// Opens the shared installation's user files as a node does; with grow, one
// run of the update first, so that the store of grants has grown.
Installation& OpenUserFiles(bool grow) {
  Installation& inst = Shared();
  SetSystemDir(inst.dir.c_str());
  DetectShare();
  MconfCount = kConferences;
  usersFile.OpenDefault();
  usersSpmFile.OpenDefault();
  if (grow) AddConferenceCounterToAll(kConference, 1);
  return inst;
}

void CloseUserFiles() {
  usersFile.Close();
  usersSpmFile.Close();
}

void BM_AddConferenceCounterToAll(benchmark::State& state) {
  OpenUserFiles(true);
  const uint64_t before = allocations;
  for (auto _ : state) AddConferenceCounterToAll(kConference, 1);
  state.counters["allocs/record"] =
      double(allocations - before) / (double(state.iterations()) * kUsers);
  CloseUserFiles();
  state.counters["records/s"] = benchmark::Counter(double(state.iterations()) * kUsers,
                                                   benchmark::Counter::kIsRate);
}

// One run of the plain loop over every user's record, with an fcntl lock and
// unlock around each when withLocks.
void PlainRun(int fd, bool withLocks) {
  for (int32_t u = 1; u <= kUsers; ++u) {
    const off_t at = off_t((u - 1) * kConferences + kConference - 1) * 13;
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 13;
    if (withLocks) {
      fl.l_type = F_WRLCK;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    uint8_t record[13];
    if (::pread(fd, record, 13, at) != 13) std::abort();
    int32_t sum = int32_t(GetI16(record, 8)) + 1;
    PutI16(record, 8, int16_t(sum > 32767 ? 32767 : sum < 0 ? 0 : sum));
    record[12] &= 0x03;
    if (::pwrite(fd, record, 13, at) != 13) std::abort();
    if (withLocks) {
      fl.l_type = F_UNLCK;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
  }
}

// The same records read, changed and written with bare system calls;
// with_locks adds an fcntl lock and unlock around each.
void BM_PlainLoop(benchmark::State& state) {
  const bool withLocks = state.range(0) != 0;
  Installation& inst = Shared();
  const int fd = ::open(inst.spm.c_str(), O_RDWR);
  for (auto _ : state) PlainRun(fd, withLocks);
  ::close(fd);
  state.counters["records/s"] = benchmark::Counter(double(state.iterations()) * kUsers,
                                                   benchmark::Counter::kIsRate);
}

// AddConferenceCounterToAll and the locked plain loop over the same records,
// a run of each in turn (bench::Paired): the counter ratio is the library's
// time over the loop's.
void BM_PairedCounters(benchmark::State& state) {
  Installation& inst = OpenUserFiles(true);
  const int fd = ::open(inst.spm.c_str(), O_RDWR);
  bench::Paired(
      state, [] { AddConferenceCounterToAll(kConference, 1); },
      [fd] { PlainRun(fd, true); });
  ::close(fd);
  CloseUserFiles();
}

BENCHMARK(BM_AddConferenceCounterToAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedCounters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)
    ->ArgName("with_locks")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--loop=", 7) == 0) {
    const long runs = std::atol(argv[1] + 7);
    const bool floor = argc == 3 && std::strcmp(argv[2], "floor") == 0;
    Installation& inst = Shared();
    if (floor) {
      const int fd = ::open(inst.spm.c_str(), O_RDWR);
      for (long i = 0; i < runs; ++i) PlainRun(fd, true);
      ::close(fd);
      return 0;
    }
    OpenUserFiles(false);
    for (long i = 0; i < runs; ++i) AddConferenceCounterToAll(kConference, 1);
    CloseUserFiles();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
