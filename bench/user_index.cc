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

#include "kovra.h"

namespace {

using namespace kovra;

// Passes everything to the POSIX platform and counts the reads, writes and
// lock attempts made on the files it opens.
struct Counts {
  uint64_t reads = 0, writes = 0, locks = 0;
};
Counts counts;

class CountingFile final : public PlatformFile {
 public:
  explicit CountingFile(std::unique_ptr<PlatformFile> inner) : inner_(std::move(inner)) {}
  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    ++counts.reads;
    return inner_->ReadAt(offset, buffer, n, done);
  }
  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    ++counts.writes;
    return inner_->WriteAt(offset, buffer, n, done);
  }
  Status Size(int64_t* size) override { return inner_->Size(size); }
  LockAttempt TryLock(int64_t offset, int64_t length) override {
    ++counts.locks;
    return inner_->TryLock(offset, length);
  }
  void Unlock(int64_t offset, int64_t length) override { inner_->Unlock(offset, length); }
  Status GetModTime(FileTime* time) override { return inner_->GetModTime(time); }
  Status SetModTime(const FileTime& time) override { return inner_->SetModTime(time); }

 private:
  std::unique_ptr<PlatformFile> inner_;
};

class CountingPlatform final : public Platform {
 public:
  bool LockingAvailable() override { return PosixPlatform().LockingAvailable(); }
  Status Open(const std::string& path, const OpenFlags& flags, ShareMode share,
              std::unique_ptr<PlatformFile>* file) override {
    std::unique_ptr<PlatformFile> inner;
    Status s = PosixPlatform().Open(path, flags, share, &inner);
    if (s.ok()) *file = std::make_unique<CountingFile>(std::move(inner));
    return s;
  }
  bool Exists(const std::string& path) override { return PosixPlatform().Exists(path); }
  Status HostPath(const std::string& path, bool forCreate, std::string* host) override {
    return PosixPlatform().HostPath(path, forCreate, host);
  }
  Status MakeDirectory(const std::string& path) override {
    return PosixPlatform().MakeDirectory(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return PosixPlatform().Rename(from, to);
  }
  Status Remove(const std::string& path) override { return PosixPlatform().Remove(path); }
  void SleepMilliseconds(uint32_t ms) override { PosixPlatform().SleepMilliseconds(ms); }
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
  static CountingPlatform platform;
  const Table table = MakeTable(load);
  SetPlatform(&platform);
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
  state.counters["lookups/s"] = benchmark::Counter(double(lookups), benchmark::Counter::kIsRate);

  usersIdxFile.Close();
  SetPlatform(nullptr);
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
