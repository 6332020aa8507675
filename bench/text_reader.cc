// Reading a large shared text file through the text reader, line by line and
// character by character, beside `wc -l` on the same file in the same run.
//
//   build/bench/bench_text_reader [--benchmark_...]
//   build/bench/bench_text_reader --loop=N [crlf|lf] [chars|lines]
//       N readings of the file (CR LF, by characters, unless told) and
//       nothing else, to count instructions with callgrind
//       (bench/instructions.sh; KOVRA_BENCH_MB=2 keeps it short)
//
// The file (KOVRA_BENCH_MB megabytes, 200 by default) is made in a fresh
// directory under TMPDIR (or /tmp) and removed at the end; it is written to
// disk and read once before timing, so that every contender reads it from
// the page cache while no writeback runs. LineFloor is the floor of
// reading by lines under the reader's locking (see there). Lines
// are 20 to 100 printable characters; one file ends them in CR LF (the
// installation's text files), one in LF. Locking is detected as in a real
// run, so every refill takes and gives back its range lock. At the end the
// throughput of each reader benchmark is printed as a ratio to `wc -l` on
// the same file.
#include "kovra/text/text_reader.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "rate_reporter.h"

namespace {

std::string directory;
std::string files[2];  // [0] LF line ends, [1] CR LF
long fileLines[2] = {0, 0};

void MakeFiles() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/kovra-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  directory = pattern;
  const char* mb = std::getenv("KOVRA_BENCH_MB");
  const int64_t target = int64_t(mb ? std::atol(mb) : 200) * 1000 * 1000;
  for (int crlf = 0; crlf < 2; ++crlf) {
    files[crlf] = directory + (crlf ? "/crlf.txt" : "/lf.txt");
    std::FILE* out = std::fopen(files[crlf].c_str(), "wb");
    std::mt19937 random(7);
    std::string line;
    int64_t written = 0;
    long lines = 0;
    while (written < target) {
      line.assign(size_t(20 + random() % 81), ' ');
      for (char& c : line) c = char(' ' + random() % 95);
      line += crlf ? "\r\n" : "\n";
      std::fwrite(line.data(), 1, line.size(), out);
      written += int64_t(line.size());
      ++lines;
    }
    // On disk before any timing, so that no writeback runs meanwhile.
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
    fileLines[crlf] = lines;
  }
}

// Reads the file once so that it is in the page cache for every contender.
void Warm(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  static char buffer[1 << 16];
  while (in && std::fread(buffer, 1, sizeof buffer, in) > 0) {
  }
  if (in) std::fclose(in);
}

int64_t SizeOf(const std::string& path) {
  return int64_t(std::filesystem::file_size(path));
}

// One reading of the file at path by each contender (crlf: whether its lines
// end in CR LF, which only the floor needs to know); each returns the lines
// it counted, or -1 when it could not read the file.
long LinesByReaderLines(const std::string& path, bool) {
  kovra::TextReader* reader = kovra::OpenTextReader(path.c_str());
  if (reader == nullptr) return -1;
  char line[256];
  long lines = 0;
  while (kovra::ReaderGetLine(line, sizeof line, reader) != nullptr) ++lines;
  kovra::CloseTextReader(reader);
  return lines;
}

long LinesByReaderChars(const std::string& path, bool) {
  kovra::TextReader* reader = kovra::OpenTextReader(path.c_str());
  if (reader == nullptr) return -1;
  long newlines = 0;
  for (int c; (c = kovra::ReaderGetChar(reader)) >= 0;) newlines += c == '\n';
  kovra::CloseTextReader(reader);
  return newlines;
}

// The floor of reading line by line under the reader's locking: each chunk
// of 30720 bytes locked, read with one pread and unlocked, and each line
// found with memchr and copied out (a CR before its LF taken away), with a
// line cut by the end of a chunk carried over. What ReaderGetLine adds to
// this is its own work.
long LinesAtFloor(const std::string& path, bool crlf) {
  static std::vector<char> chunk(kovra::kReaderChunkSize);
  char line[256];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long lines = 0;
  size_t carried = 0;
  for (off_t at = 0;; at += off_t(chunk.size())) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;  // as the reader's stream, open only for reading
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = off_t(chunk.size());
    ::fcntl(fd, F_OFD_SETLK, &fl);
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), at);
    fl.l_type = F_UNLCK;
    ::fcntl(fd, F_OFD_SETLK, &fl);
    if (got <= 0) break;
    const char* p = chunk.data();
    const char* const end = p + got;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      const size_t n = size_t((lf ? lf + 1 : end) - p);
      if (carried + n >= sizeof line) std::abort();  // the lines are short
      std::memcpy(line + carried, p, n);
      p += n;
      if (lf == nullptr) {
        carried += n;
        break;
      }
      size_t length = carried + n;
      if (crlf && length >= 2 && line[length - 2] == '\r') line[--length - 1] = '\n';
      line[length] = '\0';
      carried = 0;
      ++lines;
      benchmark::DoNotOptimize(line);
    }
  }
  ::close(fd);
  return lines;
}

long LinesByWc(const std::string& path, bool) {
  const std::string command = "wc -l < '" + path + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  long lines = -1;
  if (pipe == nullptr || std::fscanf(pipe, "%ld", &lines) != 1) lines = -1;
  if (pipe) ::pclose(pipe);
  return lines;
}

// A benchmark of one contender: its readings of the file of the benchmark's
// argument (0 LF, 1 CR LF), each checked for the file's line count.
template <long (*kRead)(const std::string&, bool)>
void Readings(benchmark::State& state) {
  const int crlf = int(state.range(0));
  const std::string& path = files[crlf];
  for (auto _ : state) {
    const long lines = kRead(path, crlf != 0);
    if (lines != fileLines[crlf]) {
      state.SkipWithError(lines < 0 ? "cannot read" : "wrong line count");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(path));
}

void ReadByLines(benchmark::State& state) { Readings<LinesByReaderLines>(state); }
void ReadByChars(benchmark::State& state) { Readings<LinesByReaderChars>(state); }
void LineFloor(benchmark::State& state) { Readings<LinesAtFloor>(state); }
void WcLines(benchmark::State& state) { Readings<LinesByWc>(state); }

BENCHMARK(ReadByLines)
    ->ArgName("crlf")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(ReadByChars)
    ->ArgName("crlf")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(LineFloor)
    ->ArgName("crlf")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(WcLines)
    ->ArgName("crlf")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The console report, then each reader benchmark's throughput against
// `wc -l` on the same file.
class RatioReporter : public RateReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-30s %10s %10s %12s\n", "reader", "MB/s", "wc -l MB/s", "reader/wc");
    for (const auto& [name, rate] : rates()) {
      if (name.rfind("WcLines", 0) == 0 || name.rfind("LineFloor", 0) == 0) continue;
      const std::string wc = "WcLines" + name.substr(name.find('/'));
      auto other = rates().find(wc);
      if (other == rates().end()) continue;
      std::printf("%-30s %10.1f %10.1f %12.3f\n", name.c_str(), rate / 1e6,
                  other->second / 1e6, rate / other->second);
    }
  }
};

}  // namespace

// The readings of --loop; the exit code tells whether each counted its lines.
static int Loop(int argc, char** argv) {
  const long readings = std::atol(argv[1] + 7);
  int crlf = 1;
  bool byLines = false;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "lf" || word == "crlf") {
      crlf = word == "crlf";
    } else if (word == "lines" || word == "chars") {
      byLines = word == "lines";
    } else {
      std::fprintf(stderr, "unknown word %s\n", argv[i]);
      return 2;
    }
  }
  kovra::DetectShare();
  MakeFiles();
  Warm(files[crlf]);
  bool right = true;
  for (long i = 0; i < readings; ++i) {
    const long lines = byLines ? LinesByReaderLines(files[crlf], crlf != 0)
                               : LinesByReaderChars(files[crlf], crlf != 0);
    right = right && lines == fileLines[crlf];
  }
  std::filesystem::remove_all(directory);
  return right ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--loop=", 7) == 0) return Loop(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kovra::DetectShare();
  MakeFiles();
  for (int crlf = 1; crlf >= 0; --crlf) {
    std::printf("file %s: %lld bytes, %ld lines ending in %s\n", files[crlf].c_str(),
                (long long)SizeOf(files[crlf]), fileLines[crlf], crlf ? "CR LF" : "LF");
  }
  for (const std::string& f : files) Warm(f);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(directory);
  return 0;
}
