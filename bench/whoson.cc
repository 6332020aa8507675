// Queue put-and-take pairs on one node of WHOSON.DAT: in one process, and in
// four processes at once on the same node. Each pair is one put (a held
// record read and write) and one take (the same). The four-process run is
// given the retry delay as its argument: 1000 ms is the installation's
// policy, 1 ms a short one; lock_busy counts the lock attempts that found
// the record taken, timeouts the waits that ran out.
//   build/bench/bench_whoson
#include "kovra/formats/whoson.h"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "kovra/installation.h"

namespace {

constexpr int kNodes = 4;

const std::string& Installation() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/kovra-bench-whoson-XXXXXX";
    const std::string d = ::mkdtemp(pattern);
    std::filesystem::create_directories(d + "/MWORK");
    std::atexit([] { std::filesystem::remove_all(Installation()); });
    return d;
  }();
  return dir;
}

// A fresh WHOSON.DAT with kNodes empty queues.
void MakeWhoson() {
  std::ofstream out(Installation() + "/MWORK/WHOSON.DAT",
                    std::ios::binary | std::ios::trunc);
  const std::vector<char> zero(size_t(kNodes) * kovra::WhosonRecord::kSize, 0);
  out.write(zero.data(), std::streamsize(zero.size()));
}

bool OpenWhoson() {
  kovra::DetectShare();
  kovra::SetSystemDir(Installation().c_str());
  kovra::whosonFile.OpenDefault();
  return kovra::whosonFile.isOpen != 0;
}

void BM_PairsOneProcess(benchmark::State& state) {
  MakeWhoson();
  if (!OpenWhoson()) {
    state.SkipWithError("cannot open WHOSON.DAT");
    return;
  }
  kovra::ResetLockStatistics();
  int64_t pairs = 0;
  for (auto _ : state) {
    kovra::whosonFile.QueuePutChar(1, 'x');
    benchmark::DoNotOptimize(kovra::whosonFile.QueueGetChar(1));
    ++pairs;
  }
  const kovra::LockStatistics stats = kovra::GetLockStatistics();
  kovra::whosonFile.Close();
  state.counters["pairs"] =
      benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
  state.counters["lock_busy"] = double(stats.busy);
  state.SetLabel(std::string("locking ") + (kovra::ShareLoaded ? "on" : "off"));
}
BENCHMARK(BM_PairsOneProcess);

struct ChildReport {
  uint64_t attempts = 0;
  uint64_t busy = 0;
  uint64_t timeouts = 0;
  uint64_t queued = 0;
  uint64_t taken = 0;
};

// Four processes, each making range(1) pairs on node 1 with a retry policy of
// 60 attempts range(0) ms apart.
void BM_PairsFourProcesses(benchmark::State& state) {
  const uint32_t delayMs = uint32_t(state.range(0));
  const int pairsEach = int(state.range(1));
  constexpr int kProcesses = 4;
  MakeWhoson();
  ChildReport total;
  int64_t pairs = 0;
  for (auto _ : state) {
    std::vector<int> pids, pipes;
    for (int p = 0; p < kProcesses; ++p) {
      int fds[2];
      if (::pipe(fds) != 0) std::abort();
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        kovra::SetRetryPolicy(kovra::RetryPolicy{60, delayMs});
        ChildReport r;
        if (OpenWhoson()) {
          kovra::ResetLockStatistics();
          for (int i = 0; i < pairsEach; ++i) {
            r.queued += uint64_t(kovra::whosonFile.QueuePutChar(1, 'x'));
            r.taken += kovra::whosonFile.QueueGetChar(1) >= 0 ? 1 : 0;
          }
          const kovra::LockStatistics s = kovra::GetLockStatistics();
          r.attempts = s.attempts;
          r.busy = s.busy;
          r.timeouts = s.timeouts;
        }
        if (::write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) ::_exit(1);
        ::_exit(0);
      }
      ::close(fds[1]);
      pids.push_back(int(pid));
      pipes.push_back(fds[0]);
    }
    for (int p = 0; p < kProcesses; ++p) {
      ChildReport r;
      if (::read(pipes[size_t(p)], &r, sizeof r) == ssize_t(sizeof r)) {
        total.attempts += r.attempts;
        total.busy += r.busy;
        total.timeouts += r.timeouts;
        total.queued += r.queued;
        total.taken += r.taken;
      }
      ::close(pipes[size_t(p)]);
      int status = 0;
      ::waitpid(pids[size_t(p)], &status, 0);
    }
    pairs += int64_t(kProcesses) * pairsEach;
  }
  state.counters["pairs"] =
      benchmark::Counter(double(pairs), benchmark::Counter::kIsRate);
  state.counters["lock_attempts"] = double(total.attempts);
  state.counters["lock_busy"] = double(total.busy);
  state.counters["busy_share"] =
      total.attempts ? double(total.busy) / double(total.attempts) : 0.0;
  state.counters["timeouts"] = double(total.timeouts);
  state.counters["queued"] = double(total.queued);
  state.counters["taken"] = double(total.taken);
}
BENCHMARK(BM_PairsFourProcesses)
    ->Args({1, 5000})
    ->Args({1000, 200})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
