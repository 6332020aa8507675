// Waiting for what another node holds, under the library's default retry
// policy (a budget of 60 x 1000 ms, polled as docs/decisions.md's
// "Waiting for other nodes" says):
//   - BM_WaitForRecordHeld5ms: another process holds a record for 5 ms; how
//     long a Read of it takes from the moment the holder took it (p50, p99,
//     beside the hold time);
//   - BM_WaitCpu: a Read of a record another process holds for 2 s; the
//     processor time the waiter used, as a share of the time it waited;
//   - BM_HotCounter/N: N processes raising one user's conference counter at
//     once, each update held from its read to its write; updates per second
//     of all of them together, the 99th percentile and the longest single
//     update, and the fairness: the updates of the process that made the
//     fewest over those of the one that made the most (bench_peers checks that
//     no update is lost).
//
//   build/bench/bench_wait [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "contention.h"
#include "kovra/kovra.h"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

constexpr int kHoldMs = 5;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string TempDirectory(const char* what) {
  const std::string dir =
      (std::filesystem::temp_directory_path() /
       (std::string("kovra-bench-") + what + "-" + std::to_string(::getpid())))
          .string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir + "/MWORK");
  return dir;
}

class Records4096 : public RecordFile<4096> {};

// The processor time this process has used, in seconds.
double CpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_WaitForRecordHeld5ms(benchmark::State& state) {
  const std::string dir = TempDirectory("wait");
  const std::string path = dir + "/HELD.DAT";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 2 * 4096) != 0) std::abort();
    ::close(fd);
  }
  int go[2], held[2];
  if (::pipe(go) != 0 || ::pipe(held) != 0) std::abort();
  const pid_t holder = ::fork();
  if (holder > 0) {
    ::close(go[0]);
    ::close(held[1]);
  }
  if (holder == 0) {
    ::close(go[1]);
    ::close(held[0]);
    const int fd = ::open(path.c_str(), O_RDWR);
    char byte;
    while (::read(go[0], &byte, 1) == 1) {
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 4096;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(1);
      if (::write(held[1], "h", 1) != 1) ::_exit(1);
      ::usleep(kHoldMs * 1000);
      fl.l_type = F_UNLCK;
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
    ::_exit(0);
  }
  DetectShare();
  SetRetryPolicy(RetryPolicy{});
  Records4096 file;
  file.Open(path.c_str());
  std::vector<double> waits;
  for (auto _ : state) {
    char byte = 'g';
    if (::write(go[1], &byte, 1) != 1 || ::read(held[0], &byte, 1) != 1) std::abort();
    const Clock::time_point start = Clock::now();
    file.Read(1);
    const double ms = Milliseconds(Clock::now() - start);
    waits.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  file.Close();
  ::close(go[1]);
  ::close(held[0]);
  ::waitpid(holder, nullptr, 0);
  std::filesystem::remove_all(dir);
  std::sort(waits.begin(), waits.end());
  state.counters["hold_ms"] = kHoldMs;
  state.counters["p50_ms"] = waits[waits.size() / 2];
  state.counters["p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
}

// A Read of a record that another process holds for 2 s: the processor time
// the waiter uses meanwhile, as a share of the time it waited (it sleeps
// between its tries, so the share stays near 0).
void BM_WaitCpu(benchmark::State& state) {
  const std::string dir = TempDirectory("waitcpu");
  const std::string path = dir + "/HELD.DAT";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0) std::abort();
    ::close(fd);
  }
  DetectShare();
  SetRetryPolicy(RetryPolicy{});
  double share = 0;
  for (auto _ : state) {
    int held[2];
    if (::pipe(held) != 0) std::abort();
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_len = 4096;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0 || ::write(held[1], "h", 1) != 1) ::_exit(1);
      ::usleep(2000 * 1000);
      ::_exit(0);
    }
    char byte;
    if (::read(held[0], &byte, 1) != 1) std::abort();
    Records4096 file;
    file.Open(path.c_str());
    const double cpuBefore = CpuSeconds();
    const Clock::time_point start = Clock::now();
    file.Read(1);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    share = (CpuSeconds() - cpuBefore) / waited;
    file.Close();
    ::waitpid(holder, nullptr, 0);
    ::close(held[0]);
    ::close(held[1]);
  }
  std::filesystem::remove_all(dir);
  state.counters["cpu_share"] = share;
}

// The system directory of a one-user, one-conference installation.
std::string MakeCounterInstallation() {
  const std::string dir = TempDirectory("counter");
  SetSystemDir(dir.c_str());
  DetectShare();
  sysdat1File.CreateDefault();
  const std::pair<const char*, off_t> files[] = {{"USERS.IDX", IndexSlot::kTableBytes},
                                                 {"ALIAS.IDX", IndexSlot::kTableBytes},
                                                 {"USERS.DAT", 1024},
                                                 {"USERS.SPM", 13},
                                                 {"MCONF.DAT", 1024}};
  for (const auto& [name, size] : files) {
    std::string path = dir;
    path += "/MWORK/";
    path += name;
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) std::abort();
    ::close(fd);
  }
  usersIdxFile.OpenIndex(0);
  if (usersIdxFile.Insert("HOT USER", 1) == 0) std::abort();
  usersIdxFile.Close();
  return dir;
}

void BM_HotCounter(benchmark::State& state) {
  const int processes = int(state.range(0));
  const std::string dir = MakeCounterInstallation();
  bench::ContentionResult r;
  for (auto _ : state) {
    r = bench::RunTogether(processes, std::chrono::milliseconds(1000), [&](int) {
      SetSystemDir(dir.c_str());
      SetRetryPolicy(RetryPolicy{});
      OpenSystemFiles();
      return [] {
        AddConferenceCounter("HOT USER", 1, 1);
        return 1;
      };
    });
  }
  std::filesystem::remove_all(dir);
  if (r.failed) state.SkipWithError("a process failed");
  state.counters["updates/s"] = r.updatesPerSecond;
  state.counters["p99_ms"] = r.p99Ms;
  state.counters["longest_ms"] = r.longestMs;
  state.counters["fairness"] = r.Fairness();
}

BENCHMARK(BM_WaitForRecordHeld5ms)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HotCounter)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
