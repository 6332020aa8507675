// One whole run of the command on the example installation beside `cat` of
// the two node files it reads, each started with posix_spawn and waited for
// in the same run:
//   - BM_KovraRun/entries:N: `kovra node1 100`, with N extra files in each
//     directory of the installation (root, node1, system, MWORK), since
//     every component of every path is matched case-blind in its directory;
//   - BM_CatNodeFiles/entries:N: `cat node1/SYSDAT2.DAT node1/NODE.DAT`.
// At the end each run's time is printed as a ratio to cat's.
//
//   build-rel/bench/bench_kovra_run [--benchmark_...]
//
// The installation is made by kovra-mkinstall as scripts/example.sh makes
// it (there ./example in the source tree): here ./kovra-bench-run-PID-N in
// the current directory (compare.sh runs from the source tree), so that its
// node directory lies as deep, and it is removed at the end. Not under /tmp,
// which other programs change all the time, so that each open would list it
// again (as it must) where an installation's own directories stay. The
// library lists a directory again unless its last change is safely older
// than the listing (100 ms; a file system that stores whole seconds is
// listed every time), so the benchmark lets the new directories age before
// timing, as an installation in use has.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rate_reporter.h"

extern char** environ;

namespace {

std::string base;
std::vector<std::string> made;

int Run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The installation with entries extra files per directory, made once.
std::string Installation(int entries) {
  static std::map<int, std::string> installations;
  if (auto it = installations.find(entries); it != installations.end()) return it->second;
  const std::string dir = base + "-" + std::to_string(entries);
  made.push_back(dir);
  if (Run({KOVRA_MKINSTALL, "--quiet", dir, "--nodes", "2", "--conferences", "4",
           "--user", "JOE SYSOP", "--user", "JOHN DOE", "--alias", "JD"}) != 0) {
    std::fprintf(stderr, "kovra-mkinstall failed in %s\n", dir.c_str());
    std::exit(1);
  }
  for (const char* sub : {"", "/node1", "/system", "/system/MWORK"}) {
    for (int i = 0; i < entries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/F%04d.TMP", i);
      std::ofstream(dir + sub + name);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  installations[entries] = dir;
  return dir;
}

void BM_KovraRun(benchmark::State& state) {
  const std::string node = Installation(int(state.range(0))) + "/node1";
  for (auto _ : state) {
    if (Run({KOVRA_PROGRAM, node, "100"}) != 0) {
      state.SkipWithError("kovra failed");
      return;
    }
  }
}

void BM_CatNodeFiles(benchmark::State& state) {
  const std::string node = Installation(int(state.range(0))) + "/node1";
  for (auto _ : state) {
    if (Run({"cat", node + "/SYSDAT2.DAT", node + "/NODE.DAT"}) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
  }
}

BENCHMARK(BM_KovraRun)->ArgName("entries")->Arg(0)->Arg(1000)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatNodeFiles)->ArgName("entries")->Arg(0)->Arg(1000)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Prints the command's time beside cat's.
class RatioReporter : public RateReporter {
 public:
  void Finalize() override {
    RateReporter::Finalize();
    const auto kovra = times().find("BM_KovraRun");
    const auto cat = times().find("BM_CatNodeFiles");
    if (kovra == times().end() || cat == times().end()) return;
    for (const auto& [args, kovraTime] : kovra->second) {
      const auto catTime = cat->second.find(args);
      if (catTime == cat->second.end()) continue;
      std::printf("kovra run, %s: %.0f us, cat %.0f us, kovra/cat %.2f\n", args.c_str(),
                  kovraTime, catTime->second, kovraTime / catTime->second);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Paths of the installation have at most 80 characters.
  base = std::filesystem::current_path().string() + "/kovra-bench-run-" +
         std::to_string(::getpid());
  if (base.size() + std::strlen("-1000/system/MWORK/USERS.IDX") > 80) {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovra-bench-run-" +
           std::to_string(::getpid());
  }
  std::printf("installations at %s-N\n", base.c_str());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::string& dir : made) std::filesystem::remove_all(dir);
  return 0;
}
