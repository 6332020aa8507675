// The text reader over any bytes, placed anywhere around the chunk
// boundaries, with refills that fail at random (a read error, a lock that
// cannot be had, a file found shorter): what it delivers, with the -1s of
// the failed refills taken out, is exactly what the delivery rules make of
// the file, character by character or line by line.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.h"

namespace kovra::fuzz {
namespace {

// The delivery rules on a whole file: a CR run followed by LF is one LF, a
// CR run followed by anything else is that many CRs, the first Ctrl-Z ends
// the text.
// The target's own loops over the file are left out of the coverage that
// steers the fuzzer: only the reader's count.
__attribute__((no_sanitize("coverage"))) std::vector<int> Expected(
    const std::vector<uint8_t>& file) {
  std::vector<int> out;
  out.reserve(file.size());
  size_t crs = 0;
  for (const uint8_t b : file) {
    if (b == '\r') {
      ++crs;
      continue;
    }
    if (b == '\n' && crs > 0) {
      crs = 0;
      out.push_back('\n');
      continue;
    }
    out.insert(out.end(), crs, '\r');
    crs = 0;
    if (b == 26) return out;
    out.push_back(b);
  }
  out.insert(out.end(), crs, '\r');
  return out;
}

// Where got and expected first differ; their common length when one is
// the start of the other, and -1 when they are equal.
__attribute__((no_sanitize("coverage"))) int64_t FirstDifference(
    const std::vector<int>& got, const std::vector<int>& expected) {
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return at == got.size() && at == expected.size() ? -1 : int64_t(at);
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::fuzz;
  test::ForwardingPlatform& platform = ResetLibrary();
  FuzzedDataProvider in(data, size);

  // The file: a run of one filler byte that puts the fuzzed bytes anywhere
  // around the first two chunk boundaries, the bytes, then maybe a tail.
  auto file = std::make_shared<MemoryBytes>();
  const uint8_t filler = in.ConsumeIntegral<uint8_t>();
  // Mostly just before a chunk boundary, so that the fuzzed bytes meet it.
  const size_t lead =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 2) * kReaderChunkSize -
                             in.ConsumeIntegralInRange<size_t>(0, 64)
                       : in.ConsumeIntegralInRange<size_t>(0, 2 * kReaderChunkSize + 16);
  const size_t tail = in.ConsumeIntegralInRange<size_t>(0, 64);
  const int failEvery = in.ConsumeIntegralInRange<int>(0, 4);  // 0: no failures
  const bool lines = in.ConsumeBool();
  const int16_t lineSize = in.ConsumeIntegralInRange<int16_t>(2, 80);
  const std::vector<uint8_t> body = in.ConsumeBytes<uint8_t>(in.remaining_bytes() / 2);
  const std::vector<uint8_t> schedule = in.ConsumeRemainingBytes<uint8_t>();
  file->bytes.assign(lead, filler);
  file->bytes.insert(file->bytes.end(), body.begin(), body.end());
  file->bytes.insert(file->bytes.end(), tail, '\r');
  // A line is a C string, so the lines are read from text without NULs.
  if (lines) {
    for (uint8_t& b : file->bytes) b = b == 0 ? 1 : b;
  }
  const std::vector<int> expected = Expected(file->bytes);

  platform.openInstead = [&](const std::string&) {
    return std::make_unique<MemoryFile>(file);
  };
  TextReader* reader = OpenTextReader("C:\\FUZZ\\TEXT.TXT");
  Check(reader != nullptr, "the reader does not open a file in memory");

  // Lines without room take nothing from the text: null below 1, the empty
  // line at 1.
  {
    char line[2] = {'x', 'x'};
    Check(ReaderGetLine(line, 0, reader) == nullptr && line[0] == 'x',
          "ReaderGetLine with no room read");
    Check(ReaderGetLine(line, 1, reader) == line && line[0] == '\0',
          "ReaderGetLine with room for the NUL only did not give the empty line");
  }

  // Before each call, maybe arm one failure of the next refill, of a kind
  // the schedule picks.
  size_t step = 0;
  auto arm = [&] {
    platform.readFault = {};
    platform.lockFault = {};
    file->shortenReads = 0;
    if (failEvery == 0 || step >= schedule.size()) return;
    const uint8_t s = schedule[step++];
    if (s % (failEvery + 1) != 0) return;
    switch ((s >> 4) % 3) {
      case 0:
        platform.readFault = test::Fault::Once(1, Status::IoError("fuzzed read error"));
        break;
      case 1:
        platform.lockFault = test::Fault::Once(1, Status::Busy("fuzzed lock"));
        break;
      case 2:
        file->shortenReads = 1 + (s & 15);
        break;
    }
  };
  auto failed = [&] {
    return platform.readFault.fired > 0 || platform.lockFault.fired > 0 ||
           (file->shortenReads > 0 && !file->accesses.empty());
  };

  std::vector<int> got;
  got.reserve(file->bytes.size());
  int idle = 0;  // calls in a row that failed a refill: bounded by the schedule
  for (;;) {
    arm();
    file->accesses.clear();
    // Read by characters, the run of filler far before the fuzzed bytes goes
    // by lines, which is quicker and delivers the same. Only a filler that is
    // delivered byte for byte (no NUL, CR or Ctrl-Z) tells by the count of
    // characters how far the reading has come.
    const bool plainFiller = filler != 0 && filler != '\r' && filler != 26;
    const bool byLine = lines || (plainFiller && got.size() + 256 < lead);
    if (byLine) {
      char line[100];
      std::memset(line, 0x55, sizeof line);
      const int16_t size = lines ? lineSize : int16_t(81);
      char* result = ReaderGetLine(line, size, reader);
      if (result != nullptr) {
        const size_t n = std::strlen(line);
        Check(n <= size_t(size - 1), "a line longer than its buffer");
        got.insert(got.end(), reinterpret_cast<const uint8_t*>(line),
                   reinterpret_cast<const uint8_t*>(line) + n);
        // A line that stops short of its buffer without an LF ends where the
        // text ended or a refill failed.
        if (n < size_t(size - 1) && (n == 0 || line[n - 1] != '\n') && !failed()) break;
        idle = 0;
        continue;
      }
      if (!failed()) break;
    } else {
      const int c = ReaderGetChar(reader);
      if (c >= 0) {
        got.push_back(c);
        idle = 0;
        continue;
      }
      if (!failed()) break;
    }
    Check(++idle < 1000, "the reader stopped going on after failed refills");
  }
  platform.openInstead = nullptr;
  CloseTextReader(reader);

  if (const int64_t at = FirstDifference(got, expected); at >= 0) {
    Fail("delivered " + std::to_string(got.size()) + " characters, the rules give " +
         std::to_string(expected.size()) + "; first difference at " + std::to_string(at) +
         " (file of " + std::to_string(file->bytes.size()) + " bytes)");
  }
  return 0;
}
