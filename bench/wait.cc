// Waiting for what another node holds, under the library's default retry
// policy (a budget of 60 x 1000 ms, polled with a backoff from 1 ms to
// 32 ms):
//   - BM_WaitForRecordHeld5ms: another process holds a record for 5 ms; how
//     long a Read of it takes from the moment the holder took it (p50, p99,
//     beside the hold time);
//   - BM_HotCounter/N: N processes raising one user's conference counter at
//     once, each update held from its read to its write; updates per second
//     of all of them together, and the longest single update.
//
//   build/bench/bench_wait [--benchmark_...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra.h"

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
  const auto length = std::chrono::milliseconds(500);
  double updates = 0, longest = 0, seconds = 0;
  for (auto _ : state) {
    std::vector<int> results;
    std::vector<pid_t> pids;
    int start[2];
    if (::pipe(start) != 0) std::abort();
    for (int p = 0; p < processes; ++p) {
      int result[2];
      if (::pipe(result) != 0) std::abort();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(start[1]);
        SetSystemDir(dir.c_str());
        SetRetryPolicy(RetryPolicy{});
        OpenSystemFiles();
        char byte;
        if (::read(start[0], &byte, 1) != 0) ::_exit(1);  // all go when it closes
        const Clock::time_point end = Clock::now() + length;
        double done[2] = {0, 0};  // updates, longest in ms
        while (Clock::now() < end) {
          const Clock::time_point before = Clock::now();
          AddConferenceCounter("HOT USER", 1, 1);
          done[1] = std::max(done[1], Milliseconds(Clock::now() - before));
          done[0] += 1;
        }
        if (::write(result[1], done, sizeof done) != sizeof done) ::_exit(1);
        ::_exit(0);
      }
      ::close(result[1]);
      results.push_back(result[0]);
      pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (size_t p = 0; p < pids.size(); ++p) {
      double done[2];
      if (::read(results[p], done, sizeof done) != sizeof done) std::abort();
      updates += done[0];
      longest = std::max(longest, done[1]);
      ::close(results[p]);
      ::waitpid(pids[p], nullptr, 0);
    }
    seconds += std::chrono::duration<double>(length).count();
  }
  std::filesystem::remove_all(dir);
  state.counters["updates/s"] = updates / seconds;
  state.counters["longest_ms"] = longest;
}

BENCHMARK(BM_WaitForRecordHeld5ms)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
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
