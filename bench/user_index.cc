// Name-index lookups:
//   - BM_Lookup/load%:L/found:F at load factors 0.5, 0.9 and 0.99: lookups per
//     second, and the reads and locks that each lookup costs, counted at the
//     platform layer, beside the slots that linear probing predicts a probe
//     visits for a table of uniformly hashed names (successful about
//     (1 + 1/(1 - a)) / 2, unsuccessful about (1 + 1/(1 - a)^2) / 2);
//   - BM_SlotBySlot/load%:99/found:0: the same lookups as the table was read
//     before, with bare system calls: the table locked, one 65-byte pread per
//     slot of the probe, unlocked;
//   - BM_LookupProcesses/load%:L/found:F/processes:N: N processes, each with
//     its own open file, looking up at once. The time of an iteration (every
//     process doing its lookups) is divided by N, so that with lookups that
//     scale perfectly it is the time of one process alone divided by N;
//   - BM_BareProcesses/processes:N: the bare pattern of those lookups (the
//     table locked shared, one pread of 16 slots, unlocked) as N processes:
//     the floor of how far lookups on one file can scale;
//   - BM_SpinProcesses/processes:N: the same with a loop of arithmetic in
//     place of the lookups, which touches neither files nor the kernel: how
//     far the machine itself lets N processes scale at that moment;
//   - BM_InsertBesideLookups/processes:N: one insert while N processes look
//     up without pause, so that the table is never free of their shared
//     locks: how long the insert takes, and how many gave up (a budget of
//     2 s here).
//
//   build-rel/bench/bench_user_index
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/forwarding_platform.h"
#include "kovra/kovra.h"

namespace {

using namespace kovra;

// The reads, writes and lock attempts made on files, counted at the
// platform layer.
struct Counts {
  uint64_t reads = 0, writes = 0, locks = 0;
};

std::string RandomName(std::mt19937& random) {
  std::string name(8 + random() % 8, ' ');
  for (char& c : name) c = char('A' + random() % 26);
  return name;
}

// A table file holding a fraction load of its slots, laid out by the probe
// rule in memory and written at once; the names stored and names absent.
struct Table {
  std::string dir;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

Table MakeTable(double load);

// One table per load, made on first use and kept for the whole run.
const Table& SharedTable(int loadPercent) {
  static std::map<int, Table> tables;
  auto it = tables.find(loadPercent);
  if (it == tables.end()) {
    it = tables.emplace(loadPercent, MakeTable(loadPercent / 100.0)).first;
  }
  return it->second;
}

Table MakeTable(double load) {
  Table t;
  t.dir = (std::filesystem::temp_directory_path() /
           ("kovra-bench-index-" + std::to_string(::getpid()) + "-" +
            std::to_string(int(load * 100))))
              .string();
  std::filesystem::create_directories(t.dir + "/MWORK");
  std::vector<uint8_t> slots(size_t(IndexSlot::kTableBytes), 0);
  std::mt19937 random(uint32_t(load * 1000));
  const int32_t wanted = int32_t(load * IndexSlot::kSlots);
  while (int32_t(t.present.size()) < wanted) {
    const std::string name = RandomName(random);
    int32_t slot = HomeSlot(NameHash(name));
    bool duplicate = false;
    while (slots[size_t(slot - 1) * IndexSlot::kSize] != 0) {
      if (SameName(GetText(&slots[size_t(slot - 1) * IndexSlot::kSize], IndexSlot::name),
                   name)) {
        duplicate = true;
        break;
      }
      slot = NextSlot(slot);
    }
    if (duplicate) continue;
    uint8_t* at = &slots[size_t(slot - 1) * IndexSlot::kSize];
    PutText(at, IndexSlot::name, name);
    PutU16(at, IndexSlot::userNumber, uint16_t(t.present.size() % 65534 + 1));
    t.present.push_back(name);
  }
  while (t.absent.size() < 20000) t.absent.push_back(RandomName(random) + "x");
  std::shuffle(t.present.begin(), t.present.end(), random);
  std::ofstream(t.dir + "/MWORK/USERS.IDX", std::ios::binary)
      .write(reinterpret_cast<const char*>(slots.data()), std::streamsize(slots.size()));
  return t;
}

void BM_Lookup(benchmark::State& state) {
  const bool found = state.range(1) != 0;
  const Table& table = SharedTable(int(state.range(0)));
  test::ForwardingPlatform platform;  // in place until the end of the run
  Counts counts;
  platform.onRead = [&](const std::string&, int64_t, size_t) { ++counts.reads; };
  platform.onWrite = [&](const std::string&, int64_t, size_t) { ++counts.writes; };
  platform.onLock = [&](const std::string&, int64_t, int64_t) { ++counts.locks; };
  SetSystemDir(table.dir.c_str());
  DetectShare();
  usersIdxFile.OpenIndex(0);
  const std::vector<std::string>& names = found ? table.present : table.absent;

  size_t next = 0;
  uint64_t lookups = 0;
  counts = Counts();
  for (auto _ : state) {
    const int32_t slot = usersIdxFile.Lookup(names[next].c_str());
    if ((slot != 0) != found) state.SkipWithError("wrong lookup result");
    benchmark::DoNotOptimize(slot);
    if (++next == names.size()) next = 0;
    ++lookups;
  }
  const double a = double(table.present.size()) / IndexSlot::kSlots;
  state.counters["load"] = a;
  state.counters["probes"] = double(counts.reads) / double(lookups);
  state.counters["expected"] =
      found ? (1 + 1 / (1 - a)) / 2 : (1 + 1 / ((1 - a) * (1 - a))) / 2;
  state.counters["locks"] = double(counts.locks) / double(lookups);
  state.counters["writes"] = double(counts.writes);
  state.counters["lookups/s"] =
      benchmark::Counter(double(lookups), benchmark::Counter::kIsRate);

  usersIdxFile.Close();
}

void BM_SlotBySlot(benchmark::State& state) {
  const bool found = state.range(1) != 0;
  const Table& table = SharedTable(int(state.range(0)));
  const int fd = ::open((table.dir + "/MWORK/USERS.IDX").c_str(), O_RDWR);
  const std::vector<std::string>& names = found ? table.present : table.absent;
  size_t next = 0;
  uint64_t probes = 0, lookups = 0;
  for (auto _ : state) {
    struct flock fl = {};
    fl.l_whence = SEEK_SET;
    fl.l_len = IndexSlot::kTableBytes;
    fl.l_type = F_WRLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    const std::string& name = names[next];
    int32_t slot = HomeSlot(NameHash(name));
    int32_t result = 0;
    for (int32_t n = 0; n < IndexSlot::kSlots; ++n, ++probes) {
      uint8_t bytes[IndexSlot::kSize];
      if (::pread(fd, bytes, sizeof bytes, off_t(slot - 1) * IndexSlot::kSize) !=
              ssize_t(sizeof bytes) ||
          bytes[0] == 0) {
        break;
      }
      if (SameName(GetText(bytes, IndexSlot::name), name)) {
        result = slot;
        break;
      }
      slot = NextSlot(slot);
    }
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    if ((result != 0) != found) state.SkipWithError("wrong lookup result");
    if (++next == names.size()) next = 0;
    ++lookups;
  }
  ::close(fd);
  state.counters["probes"] = double(probes) / double(lookups);
}

// Forks `processes` children; each runs prepare(p), which returns the work
// to time, and then waits until all are ready. Returns the seconds from the
// common start until the last child ended, or -1 if a child's work failed.
template <typename Prepare>
double TimeProcessesTogether(int processes, const Prepare& prepare) {
  int go[2];
  if (::pipe(go) != 0) std::abort();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      const auto work = prepare(p);
      char byte;
      if (::read(go[0], &byte, 1) != 0) ::_exit(2);  // all start when it closes
      ::_exit(work() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  const auto start = std::chrono::steady_clock::now();
  ::close(go[1]);
  bool failed = false;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return failed ? -1 : took.count();
}

void BM_LookupProcesses(benchmark::State& state) {
  const bool found = state.range(1) != 0;
  const int processes = int(state.range(2));
  const Table& table = SharedTable(int(state.range(0)));
  const std::vector<std::string>& names = found ? table.present : table.absent;
  // Lookups per process and iteration: about 20 ms of work for one process.
  const int lookups = state.range(0) >= 99 ? 200 : 20000;
  for (auto _ : state) {
    const double took = TimeProcessesTogether(processes, [&](int p) {
      SetSystemDir(table.dir.c_str());
      DetectShare();
      usersIdxFile.OpenIndex(0);
      return [&, p] {
        size_t next = size_t(p) * 997 % names.size();
        for (int i = 0; i < lookups; ++i) {
          if ((usersIdxFile.Lookup(names[next].c_str()) != 0) != found) return false;
          if (++next == names.size()) next = 0;
        }
        return true;
      };
    });
    if (took < 0) {
      state.SkipWithError("a process failed");
      return;
    }
    state.SetIterationTime(took / processes);
  }
  state.counters["lookups/s"] = benchmark::Counter(
      double(state.iterations()) * lookups, benchmark::Counter::kIsRate);
}

// The bare pattern of a lookup under the table's shared hold, as N
// processes at once: the table locked shared, one pread of 16 slots at a
// slot drawn at random, unlocked; the same number per process as
// BM_LookupProcesses makes at load 0.9. How far the kernel lets one file's
// locks scale is the floor for the lookups' scaling.
void BM_BareProcesses(benchmark::State& state) {
  const int processes = int(state.range(0));
  const Table& table = SharedTable(90);
  const std::string path = table.dir + "/MWORK/USERS.IDX";
  for (auto _ : state) {
    const double took = TimeProcessesTogether(processes, [&](int p) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      return [fd, p] {
        constexpr int lookups = 20000;
        std::mt19937 random{uint32_t(p)};
        uint8_t slots[16 * IndexSlot::kSize];
        for (int i = 0; i < lookups; ++i) {
          struct flock fl = {};
          fl.l_type = F_RDLCK;
          fl.l_whence = SEEK_SET;
          fl.l_len = IndexSlot::kTableBytes;
          if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
          const off_t at = off_t(random() % (IndexSlot::kSlots - 16)) * IndexSlot::kSize;
          if (::pread(fd, slots, sizeof slots, at) != ssize_t(sizeof slots)) return false;
          fl.l_type = F_UNLCK;
          ::fcntl(fd, F_OFD_SETLK, &fl);
        }
        return true;
      };
    });
    if (took < 0) {
      state.SkipWithError("a process failed");
      return;
    }
    state.SetIterationTime(took / processes);
  }
}

void BM_SpinProcesses(benchmark::State& state) {
  const int processes = int(state.range(0));
  for (auto _ : state) {
    const double took = TimeProcessesTogether(processes, [](int p) {
      return [p] {
        uint64_t x = uint64_t(p);
        for (int i = 0; i < 20000000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
        benchmark::DoNotOptimize(x);
        return true;
      };
    });
    state.SetIterationTime(took / processes);
  }
}

void BM_InsertBesideLookups(benchmark::State& state) {
  const int processes = int(state.range(0));
  const Table& table = SharedTable(90);
  int stop[2];
  if (::pipe(stop) != 0) std::abort();
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(stop[1]);
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      SetSystemDir(table.dir.c_str());
      DetectShare();
      usersIdxFile.OpenIndex(0);
      size_t next = size_t(p) * 997;
      char byte;
      while (::read(stop[0], &byte, 1) < 0) {
        (void)usersIdxFile.Lookup(table.present[next++ % table.present.size()].c_str());
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(stop[0]);
  ::usleep(50000);  // the lookups are under way
  SetSystemDir(table.dir.c_str());
  DetectShare();
  SetRetryPolicy(RetryPolicy{2, 1000});
  usersIdxFile.OpenIndex(0);
  int failed = 0, inserted = 0;
  double longest = 0;
  for (auto _ : state) {
    const std::string name = "INSERTED " + std::to_string(inserted + failed);
    const auto start = std::chrono::steady_clock::now();
    if (usersIdxFile.Insert(name.c_str(), 1) == 0) {
      ++failed;
    } else {
      ++inserted;
    }
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start;
    longest = std::max(longest, took.count());
  }
  ::close(stop[1]);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  usersIdxFile.Close();
  SetRetryPolicy(RetryPolicy{});
  state.counters["gave_up"] = failed;
  state.counters["longest_ms"] = longest;
}

BENCHMARK(BM_Lookup)
    ->ArgNames({"load%", "found"})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({90, 1})
    ->Args({90, 0})
    ->Args({99, 0});
BENCHMARK(BM_SlotBySlot)->ArgNames({"load%", "found"})->Args({99, 0});
BENCHMARK(BM_LookupProcesses)
    ->ArgNames({"load%", "found", "processes"})
    ->ArgsProduct({{90}, {1}, {1, 8}})
    ->Args({99, 0, 1})
    ->Args({99, 0, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareProcesses)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpinProcesses)
    ->ArgName("processes")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// Last: its inserts add names to the table at load 0.9.
BENCHMARK(BM_InsertBesideLookups)
    ->ArgName("processes")
    ->Arg(8)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The tables are removed at the end of the run.
struct RemoveTables {
  ~RemoveTables() {
    const std::string prefix = "kovra-bench-index-" + std::to_string(::getpid()) + "-";
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) {
        std::filesystem::remove_all(entry.path());
      }
    }
  }
} removeTables;

}  // namespace

BENCHMARK_MAIN();
