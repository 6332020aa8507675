// The node queue over any WHOSON.DAT record (positions inside or outside the
// ring, any ring bytes) and any sequence of puts, takes and tests, against a
// model of the queue: every answer is the model's, nothing outside the
// node's record is read or written, and the bytes of other programs pass
// through unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <deque>

#include "fuzz/fuzz_support.h"

namespace kovra::fuzz {
namespace {

constexpr size_t kRecord = WhosonRecord::kSize;
constexpr uint16_t kRing = WhosonRecord::kRingSize;

struct Model {
  std::deque<uint8_t> queue;
  // From a record as stored: positions outside the ring mean an empty queue.
  explicit Model(const uint8_t* record) {
    const uint16_t w = GetU16(record, WhosonRecord::writeIndex);
    const uint16_t r = GetU16(record, WhosonRecord::readIndex);
    if (w >= kRing || r >= kRing) return;
    for (uint16_t at = r; at != w; at = uint16_t((at + 1) % kRing)) {
      queue.push_back(record[WhosonRecord::queueRing + at]);
    }
  }
};

bool Outside(size_t at) {
  return at < WhosonRecord::queueRing ||
         (at >= WhosonRecord::queueRing + kRing && at < WhosonRecord::writeIndex);
}

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::fuzz;
  test::ForwardingPlatform& platform = ResetLibrary();
  FuzzedDataProvider in(data, size);

  // One to three records; the fuzzed one is node `node`, the others are
  // filled with a pattern that must not change. A partial record may follow.
  const int records = in.ConsumeIntegralInRange<int>(1, 3);
  const int node = in.ConsumeIntegralInRange<int>(1, records);
  const size_t partial =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, kRecord - 1) : 0;
  auto file = std::make_shared<MemoryBytes>();
  file->bytes.resize(size_t(records) * kRecord + partial);
  for (size_t i = 0; i < file->bytes.size(); ++i) file->bytes[i] = uint8_t(i * 7 + 3);
  uint8_t* mine = file->bytes.data() + size_t(node - 1) * kRecord;
  std::memset(mine + WhosonRecord::reserved, 0, WhosonRecord::kReservedLength);
  {
    const std::vector<uint8_t> head = in.ConsumeBytes<uint8_t>(WhosonRecord::reserved);
    if (!head.empty()) std::memcpy(mine, head.data(), head.size());
    // Positions mostly inside the ring, near its ends, sometimes anything.
    if (in.ConsumeBool()) {
      const uint16_t picks[] = {0, 1, kRing - 1, kRing, 0xFFFF};
      PutU16(mine, WhosonRecord::writeIndex,
             in.ConsumeBool() ? picks[in.ConsumeIntegralInRange<int>(0, 4)]
                              : in.ConsumeIntegralInRange<uint16_t>(0, kRing - 1));
      PutU16(mine, WhosonRecord::readIndex,
             in.ConsumeBool() ? picks[in.ConsumeIntegralInRange<int>(0, 4)]
                              : in.ConsumeIntegralInRange<uint16_t>(0, kRing - 1));
    }
  }
  const std::vector<uint8_t> original = file->bytes;
  Model model(mine);

  platform.openInstead = [&](const std::string&) {
    return std::make_unique<MemoryFile>(file);
  };
  whosonFile.OpenDefault();
  Check(whosonFile.isOpen == 1, "WHOSON.DAT does not open in memory");

  for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
    // Mostly the fuzzed node; sometimes a node outside the file.
    const int16_t target =
        in.ConsumeIntegralInRange<int>(0, 7) == 0
            ? int16_t(in.ConsumeBool() ? records + 1 : in.ConsumeIntegral<int16_t>() % 3)
            : int16_t(node);
    const bool valid = target == node;
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    const std::string what = "operation " + std::to_string(op) + " (" +
                             std::to_string(kind) + ") on node " + std::to_string(target);
    file->accesses.clear();
    if (kind == 0) {
      const int16_t got = whosonFile.QueueHasData(target);
      Check(got == (valid && !model.queue.empty() ? 1 : 0), what + ": QueueHasData");
    } else if (kind == 1) {
      const int16_t got = whosonFile.QueueGetChar(target);
      int16_t want = -1;
      if (valid && !model.queue.empty()) {
        want = model.queue.front();
        model.queue.pop_front();
      }
      Check(got == want, what + ": QueueGetChar gave " + std::to_string(got) + ", not " +
                             std::to_string(want));
    } else if (kind == 2) {
      const int16_t c = in.ConsumeIntegral<int16_t>();
      const int16_t got = whosonFile.QueuePutChar(target, c);
      const bool fits = valid && model.queue.size() < WhosonRecord::kMaxWaiting;
      if (fits) model.queue.push_back(uint8_t(c & 0xFF));
      Check(got == (fits ? 1 : 0), what + ": QueuePutChar");
    } else {
      // Long strings too, past what the ring can take at all.
      const size_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 8)
                                             : in.ConsumeIntegralInRange<size_t>(0, 1100);
      std::string s(length, 'q');
      const std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(length);
      for (size_t i = 0; i < fill.size(); ++i) s[i] = char(fill[i] == 0 ? 1 : fill[i]);
      const int16_t got = whosonFile.QueuePutString(target, s.c_str());
      const bool fits = valid && model.queue.size() + length <= WhosonRecord::kMaxWaiting;
      if (fits) model.queue.insert(model.queue.end(), s.begin(), s.end());
      Check(got == (fits ? int16_t(length) : 0),
            what + ": QueuePutString gave " + std::to_string(got));
    }
    for (const auto& a : file->accesses) {
      Check(valid, what + ": a transfer for a node outside the file");
      Check(a.offset == int64_t(node - 1) * int64_t(kRecord) && a.n == kRecord,
            what + ": a transfer of " + std::to_string(a.n) + " bytes at " +
                std::to_string(a.offset) + " is not the node's record");
    }
    for (size_t i = 0; i < file->bytes.size(); ++i) {
      const bool inMine = i >= size_t(node - 1) * kRecord && i < size_t(node) * kRecord;
      if (!inMine || Outside(i - size_t(node - 1) * kRecord)) {
        Check(file->bytes[i] == original[i],
              what + ": byte " + std::to_string(i) +
                  " changed, which no queue operation owns");
      }
    }
    Check(Model(mine).queue == model.queue,
          what + ": the record's queue is not the model's");
  }
  platform.openInstead = nullptr;
  whosonFile.Close();
  Check(FatalCount() == 0, "a fatal error from the queue");
  return 0;
}
