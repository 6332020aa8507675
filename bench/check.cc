// kovra-check of an installation of 65534 users and 16 conferences, beside
// cat of the same files, both run as the operator runs them (a program each
// iteration, output to /dev/null, the files in the page cache after the
// first round): the time of the check over the time of reading every byte.
// The check reads each file once, in 1 MiB pieces under one shared hold of
// the whole file; the index tables are analysed in memory, not probed slot
// by slot.
//
//   build/bench/bench_check
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovra/kovra.h"
#include "rate_reporter.h"
#include "tools/site.h"

namespace {

using namespace kovra;

constexpr int32_t kUsers = kMaxUserNumber;
constexpr int kConferences = 16;
// Names in USERS.IDX for the first users, aliases in ALIAS.IDX for the rest:
// a name index 76% full, an alias index 24% full.
constexpr int32_t kNamed = 50000;

std::string root;
std::string node;
std::string files;  // every file of the installation, quoted for the shell
int64_t totalBytes = 0;

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) std::abort();
}

// A table holding names first to last (user numbers from first), each in the
// first empty slot from its home, as Insert puts them.
std::vector<uint8_t> Table(const char* prefix, int32_t first, int32_t last) {
  std::vector<uint8_t> table(size_t(IndexSlot::kTableBytes), 0);
  for (int32_t user = first; user <= last; ++user) {
    const std::string name = prefix + std::to_string(user);
    int32_t slot = HomeSlot(NameHash(name));
    while (table[size_t(slot - 1) * IndexSlot::kSize] != 0) slot = NextSlot(slot);
    uint8_t* p = &table[size_t(slot - 1) * IndexSlot::kSize];
    PutText(p, IndexSlot::name, name);
    PutU16(p, IndexSlot::userNumber, uint16_t(user));
  }
  return table;
}

void MakeInstallation() {
  root = (std::filesystem::temp_directory_path() /
          ("kovra-bench-check-" + std::to_string(::getpid())))
             .string();
  std::filesystem::create_directories(root);
  const std::string make = std::string(KOVRA_MKINSTALL) + " -q '" + root +
                           "/bbs' --nodes 2" + " --conferences " +
                           std::to_string(kConferences);
  if (std::system(make.c_str()) != 0) std::abort();
  const std::string mwork = root + "/bbs/system/MWORK/";
  std::vector<uint8_t> users(size_t(kUsers) * UserRecord::kSize, 0);
  for (size_t at = 0; at < users.size(); at += UserRecord::kSize) {
    PutU32(&users[at], UserRecord::userCounter, uint32_t(at));
  }
  WriteFile(mwork + "USERS.DAT", users);
  WriteFile(mwork + "USERS.SPM",
            std::vector<uint8_t>(size_t(kUsers) * kConferences * 13, 1));
  WriteFile(mwork + "USERS.IDX", Table("USER ", 1, kNamed));
  WriteFile(mwork + "ALIAS.IDX", Table("ALIAS ", kNamed + 1, kUsers));
  node = root + "/bbs/node1";

  tools::Installation site;
  if (!tools::FindInstallation(node, {}, &site).ok()) std::abort();
  for (const std::string& file : tools::InstallationFiles(site)) {
    files += " '" + file + "'";
    totalBytes += int64_t(std::filesystem::file_size(file));
  }
}

void Run(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  }
  state.SetBytesProcessed(state.iterations() * totalBytes);
}

void KovraCheck(benchmark::State& state) {
  Run(state, std::string(KOVRA_CHECK) + " -q '" + node + "' >/dev/null");
}
void Cat(benchmark::State& state) { Run(state, "cat" + files + " >/dev/null"); }

BENCHMARK(KovraCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Cat)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto check = rates().find("KovraCheck");
    const auto cat = rates().find("Cat");
    if (check == rates().end() || cat == rates().end()) return;
    std::printf(
        "\nkovra-check %.1f MB/s, cat %.1f MB/s: the check takes %.2f times as long "
        "as cat\n",
        check->second / 1e6, cat->second / 1e6, cat->second / check->second);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MakeInstallation();
  std::printf("installation %s: %d users, %d conferences, %lld bytes in its files\n",
              root.c_str(), kUsers, kConferences, static_cast<long long>(totalBytes));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
