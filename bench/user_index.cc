// Name-index lookups at load factors 0.5 and 0.9: lookups per second, and the
// slot reads and locks that each lookup costs, counted at the platform layer,
// beside what linear probing predicts for a table of uniformly hashed names
// (successful about (1 + 1/(1 - a)) / 2 probes, unsuccessful about
// (1 + 1/(1 - a)^2) / 2).
//
//   build/bench/bench_user_index
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kit/forwarding_platform.h"
#include "kovra.h"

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
  const double load = double(state.range(0)) / 100.0;
  const bool found = state.range(1) != 0;
  const Table table = MakeTable(load);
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
  std::filesystem::remove_all(table.dir);
}

BENCHMARK(BM_Lookup)
    ->ArgNames({"load%", "found"})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Args({90, 1})
    ->Args({90, 0});

}  // namespace

BENCHMARK_MAIN();
