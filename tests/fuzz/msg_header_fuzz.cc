// The header searches over any header file (keys in order or not, a partial
// last record, files past the 16-bit range) and any key: a record returned
// holds the key asked for (and the tag), nothing is read outside the file or
// written, and for files the 16-bit search handles, the records read, in
// order, and the answer are those of a plain 16-bit search.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.h"

namespace kovra::fuzz {
namespace {

constexpr int32_t kSize = int32_t(MsgHeaderRecord::kSize);

// The installation's own search, in 16 bits: record numbers, the count and
// the sum of two record numbers are signed 16-bit. The records it reads are
// appended to reads.
struct Search16 {
  const std::vector<int32_t>& keys;  // record r's key at r - 1
  const std::vector<uint32_t>& tags;
  std::vector<int32_t> reads;

  int16_t Binary(int32_t key, bool* found) {
    *found = false;
    int16_t low = 1;
    int16_t high = int16_t(keys.size());
    int16_t mid = 0;
    while (high >= low) {
      mid = int16_t(int16_t(low + high) / 2);
      reads.push_back(mid);
      const int32_t probe = keys[size_t(mid - 1)];
      if (probe <= key) {
        low = int16_t(mid + 1);
      } else {
        high = int16_t(mid - 1);
      }
      if (probe == key) {
        *found = true;
        break;
      }
    }
    return mid;
  }
  int32_t Find(int32_t key) {
    bool found;
    const int16_t mid = Binary(key, &found);
    return found ? mid : -1;
  }
  int32_t Scan(int32_t key, bool withTag, uint32_t tag) {
    if (keys.empty()) return -1;
    bool found;
    for (int16_t r = Binary(key, &found); r <= int16_t(keys.size()); ++r) {
      reads.push_back(r);
      if (keys[size_t(r - 1)] >= key && (!withTag || tags[size_t(r - 1)] == tag))
        return r;
      if (r == int16_t(keys.size())) break;
    }
    return -1;
  }
};

// A header file made from its keys and tags as it is read, so that files of
// tens of thousands of records cost nothing to set up: every other byte is
// zero, and a partial record may follow the last whole one.
class HeaderFile : public test::StubFile {
 public:
  HeaderFile(const std::vector<int32_t>& keys, const std::vector<uint32_t>& tags,
             int32_t partial, std::vector<MemoryBytes::Access>* accesses)
      : keys_(keys), tags_(tags), partial_(partial), accesses_(accesses) {}

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    accesses_->push_back({false, offset, n});
    int64_t size = 0;
    (void)Size(&size);
    *done = offset < 0 || offset >= size
                ? 0
                : size_t(std::min<int64_t>(int64_t(n), size - offset));
    auto* out = static_cast<uint8_t*>(buffer);
    uint8_t record[kSize];
    for (size_t i = 0; i < *done;) {
      const int64_t at = offset + int64_t(i);
      const size_t r = size_t(at / kSize);
      std::memset(record, 0, sizeof record);
      if (r < keys_.size()) {
        PutI32(record, MsgHeaderRecord::headerKey, keys_[r]);
        PutU32(record, MsgHeaderRecord::headerTag, tags_[r]);
      }
      const size_t from = size_t(at % kSize);
      const size_t take = std::min(*done - i, size_t(kSize) - from);
      std::memcpy(out + i, record + from, take);
      i += take;
    }
    return Status::Ok();
  }
  Status WriteAt(int64_t offset, const void*, size_t n, size_t* done) override {
    accesses_->push_back({true, offset, n});
    *done = 0;
    return Status::IoError("a search wrote");
  }
  Status Size(int64_t* size) override {
    *size = int64_t(keys_.size()) * kSize + partial_;
    return Status::Ok();
  }

 private:
  const std::vector<int32_t>& keys_;
  const std::vector<uint32_t>& tags_;
  const int32_t partial_;
  std::vector<MemoryBytes::Access>* accesses_;
};

}  // namespace
}  // namespace kovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kovra;
  using namespace kovra::fuzz;
  test::ForwardingPlatform& platform = ResetLibrary();
  FuzzedDataProvider in(data, size);

  // Small files with fuzzed keys and tags; or large ones (past 16383 and
  // 32767 records) whose keys follow a fuzzed step, with fuzzed keys here
  // and there.
  const bool large = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const int32_t count = large ? in.ConsumeIntegralInRange<int32_t>(16000, 70000)
                              : in.ConsumeIntegralInRange<int32_t>(0, 40);
  std::vector<int32_t> keys(static_cast<size_t>(count));
  std::vector<uint32_t> tags(static_cast<size_t>(count));
  if (large) {
    const int32_t start = in.ConsumeIntegral<int32_t>();
    const int32_t step = in.ConsumeIntegralInRange<int32_t>(0, 3);
    for (int32_t r = 0; r < count; ++r) {
      keys[size_t(r)] = int32_t(uint32_t(start) + uint32_t(r) * uint32_t(step));
      tags[size_t(r)] = uint32_t(r % 5);
    }
  }
  for (int32_t r = 0; r < count && in.remaining_bytes() > 8; ++r) {
    if (large) r += in.ConsumeIntegralInRange<int32_t>(0, 5000);
    if (r >= count) break;
    keys[size_t(r)] = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-3, 40)
                                       : in.ConsumeIntegral<int32_t>();
    tags[size_t(r)] = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  }
  const int32_t partial = in.ConsumeIntegralInRange<int32_t>(0, 3) == 0
                              ? in.ConsumeIntegralInRange<int32_t>(1, kSize - 1)
                              : 0;
  std::vector<MemoryBytes::Access> accesses;
  platform.openInstead = [&](const std::string&) {
    return std::make_unique<HeaderFile>(keys, tags, partial, &accesses);
  };
  msgHeaderFile.OpenConference(int16_t(in.ConsumeIntegralInRange<int>(1, 9999)));
  Check(msgHeaderFile.isOpen == 1, "the header file does not open in memory");

  for (int op = 0; op < 8 && in.remaining_bytes() > 0; ++op) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 2);
    int32_t key = in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-3, 40)
                                   : in.ConsumeIntegral<int32_t>();
    if (count > 0 && in.ConsumeBool()) {
      key = keys[size_t(in.ConsumeIntegralInRange<int32_t>(0, count - 1))];
    }
    const uint32_t tag = in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const std::string what = "search " + std::to_string(kind) + " for key " +
                             std::to_string(key) + " in " + std::to_string(count) +
                             " records";
    accesses.clear();
    int32_t got = -1;
    if (kind == 0) got = msgHeaderFile.FindHeader(key);
    if (kind == 1) got = msgHeaderFile.FindHeaderAtOrAfter(key);
    if (kind == 2) got = msgHeaderFile.FindHeaderWithTag(tag, key);

    Check(got == -1 || (got >= 1 && got <= count),
          what + ": record " + std::to_string(got));
    if (got > 0) {
      const int32_t at = keys[size_t(got - 1)];
      Check(msgHeaderFile.GetKey() == at, what + ": the buffer is not the record found");
      Check(kind == 0 ? at == key : at >= key,
            what + ": record " + std::to_string(got) + " has key " + std::to_string(at));
      Check(kind != 2 || tags[size_t(got - 1)] == tag, what + ": the tag differs");
    }
    std::vector<int32_t> reads;
    for (const auto& a : accesses) {
      Check(!a.write, what + ": a search wrote");
      Check(a.offset % kSize == 0 && a.n == size_t(kSize) &&
                a.offset + kSize <= int64_t(count) * kSize,
            what + ": a read of " + std::to_string(a.n) + " bytes at " +
                std::to_string(a.offset) + " is not a whole record of the file");
      reads.push_back(int32_t(a.offset / kSize) + 1);
    }
    if (count <= 16383) {
      Search16 plain{keys, tags, {}};
      const int32_t want = kind == 0 ? plain.Find(key) : plain.Scan(key, kind == 2, tag);
      Check(got == want, what + ": gave " + std::to_string(got) + ", the 16-bit search " +
                             std::to_string(want));
      Check(reads == plain.reads, what + ": read other records than the 16-bit search");
    }
  }
  platform.openInstead = nullptr;
  msgHeaderFile.Close();
  Check(FatalCount() == 0, "a fatal error from a search");
  return 0;
}
