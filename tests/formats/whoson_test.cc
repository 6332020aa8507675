#include "kovra/formats/whoson.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "kovra/installation.h"
#include "kit/system_dir_test.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using test::ReadFileBytes;
using test::WriteFileBytes;

constexpr size_t kWhosonRecord = WhosonRecord::kSize;
constexpr size_t kRing = WhosonRecord::queueRing;

// A record whose every byte is recognisable (the reserved bytes included, so
// that a write-back shows), with the given positions.
std::vector<uint8_t> NodeRecord(int node, uint16_t writeIndex, uint16_t readIndex) {
  std::vector<uint8_t> r(kWhosonRecord);
  for (size_t i = 0; i < kWhosonRecord; ++i)
    r[i] = uint8_t(i * 7 + size_t(node) * 31 + 1);
  PutU16(r.data(), WhosonRecord::writeIndex, writeIndex);
  PutU16(r.data(), WhosonRecord::readIndex, readIndex);
  return r;
}

// What a write-back of r must look like: the reserved bytes zeroed, the rest
// as given.
std::vector<uint8_t> Cleared(std::vector<uint8_t> r) {
  std::memset(r.data() + WhosonRecord::reserved, 0, WhosonRecord::kReservedLength);
  return r;
}

class WhosonTest : public test::SystemDirTest {
 protected:
  std::string FilePath() const { return MworkPath("WHOSON.DAT"); }

  // Writes WHOSON.DAT with these records (node 1 first) and opens it.
  void Make(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    WriteFileBytes(FilePath(), bytes);
    whosonFile.OpenDefault();
    ASSERT_TRUE(whosonFile.isOpen);
  }
  std::vector<uint8_t> Record(int node) const {
    const std::vector<uint8_t> bytes = ReadFileBytes(FilePath());
    if (bytes.size() < size_t(node) * kWhosonRecord) return {};
    return std::vector<uint8_t>(bytes.begin() + long((node - 1) * kWhosonRecord),
                                bytes.begin() + long(node * kWhosonRecord));
  }
};

TEST_F(WhosonTest, EmptyQueueReportsNoneAndIsNotWritten) {
  Make({NodeRecord(1, 500, 500)});
  const std::vector<uint8_t> before = ReadFileBytes(FilePath());
  EXPECT_EQ(whosonFile.QueueHasData(1), 0);
  EXPECT_EQ(whosonFile.QueueGetChar(1), -1);
  EXPECT_EQ(ReadFileBytes(FilePath()), before);
  EXPECT_EQ(0, std::memcmp(whosonFile.record, before.data(), kWhosonRecord));
}

TEST_F(WhosonTest, PutThenTakeTouchesOnlyTheQueueOfThatNode) {
  Make({NodeRecord(1, 3, 3), NodeRecord(2, 3, 3), NodeRecord(3, 3, 3)});
  std::vector<uint8_t> expected = NodeRecord(2, 4, 3);
  expected[kRing + 3] = 'x';
  expected = Cleared(expected);

  EXPECT_EQ(whosonFile.QueuePutChar(2, 'x'), 1);
  EXPECT_EQ(Record(2), expected);
  EXPECT_EQ(0, std::memcmp(whosonFile.record, expected.data(), kWhosonRecord));
  EXPECT_EQ(Record(1), NodeRecord(1, 3, 3));
  EXPECT_EQ(Record(3), NodeRecord(3, 3, 3));
  EXPECT_EQ(whosonFile.QueueHasData(1), 0);
  EXPECT_EQ(whosonFile.QueueHasData(2), 1);

  EXPECT_EQ(whosonFile.QueueGetChar(2), 'x');
  PutU16(expected.data(), WhosonRecord::readIndex, 4);
  EXPECT_EQ(Record(2), expected);
  EXPECT_EQ(whosonFile.QueueGetChar(2), -1);
  EXPECT_EQ(whosonFile.QueueHasData(2), 0);
  EXPECT_EQ(Record(1), NodeRecord(1, 3, 3));
}

TEST_F(WhosonTest, PositionsWrapAtTheEndOfTheRing) {
  // A put at 1023 stores there and leaves writeIndex at 0.
  Make({NodeRecord(1, 1023, 1000)});
  EXPECT_EQ(whosonFile.QueuePutChar(1, 'P'), 1);
  std::vector<uint8_t> r = Record(1);
  EXPECT_EQ(r[kRing + 1023], 'P');
  EXPECT_EQ(GetU16(r.data(), WhosonRecord::writeIndex), 0);

  // A take at 1023 takes from there and leaves readIndex at 0.
  Make({NodeRecord(1, 5, 1023)});
  const uint8_t at1023 = NodeRecord(1, 5, 1023)[kRing + 1023];
  EXPECT_EQ(whosonFile.QueueGetChar(1), at1023);
  EXPECT_EQ(GetU16(Record(1).data(), WhosonRecord::readIndex), 0);
  EXPECT_EQ(whosonFile.QueueGetChar(1), NodeRecord(1, 0, 0)[kRing]);

  // A string runs across the wrap in order.
  Make({NodeRecord(1, 1022, 1022)});
  EXPECT_EQ(whosonFile.QueuePutString(1, "ABCD"), 4);
  r = Record(1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[kRing + 1022]), 2), "AB");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[kRing]), 2), "CD");
  EXPECT_EQ(GetU16(r.data(), WhosonRecord::writeIndex), 2);
  for (char c : std::string("ABCD")) EXPECT_EQ(whosonFile.QueueGetChar(1), uint8_t(c));
  EXPECT_EQ(whosonFile.QueueGetChar(1), -1);
}

TEST_F(WhosonTest, CharactersAreStoredAsTheirLowByte) {
  struct Case {
    int16_t put;
    int16_t taken;
  } cases[] = {{255, 255}, {0x141, 0x41}, {0, 0}, {-1, 255}, {'A', 'A'}};
  Make({NodeRecord(1, 0, 0)});
  for (const Case& c : cases) {
    EXPECT_EQ(whosonFile.QueuePutChar(1, c.put), 1);
    EXPECT_EQ(whosonFile.QueueGetChar(1), c.taken) << "put " << c.put;
  }
}

TEST_F(WhosonTest, PutStringQueuesItsBytesAndAnEmptyStringOnlyRewrites) {
  Make({NodeRecord(1, 10, 10)});
  EXPECT_EQ(whosonFile.QueuePutString(1, "AB"), 2);
  std::vector<uint8_t> expected = NodeRecord(1, 12, 10);
  expected[kRing + 10] = 'A';
  expected[kRing + 11] = 'B';
  expected = Cleared(expected);
  EXPECT_EQ(Record(1), expected);

  Make({NodeRecord(1, 10, 10)});
  EXPECT_EQ(whosonFile.QueuePutString(1, ""), 0);
  EXPECT_EQ(Record(1), Cleared(NodeRecord(1, 10, 10)));

  Make({NodeRecord(1, 10, 10)});
  EXPECT_EQ(whosonFile.QueuePutString(1, nullptr), 0);
  EXPECT_EQ(Record(1), NodeRecord(1, 10, 10));
}

TEST_F(WhosonTest, AFullRingRefusesWhatDoesNotFit) {
  // 1023 characters waiting (writeIndex just behind readIndex): nothing more
  // fits, and the queue still holds them all.
  const std::vector<uint8_t> full = NodeRecord(1, 9, 10);
  Make({full});
  EXPECT_EQ(whosonFile.QueuePutChar(1, 'x'), 0);
  EXPECT_EQ(whosonFile.QueuePutString(1, "x"), 0);
  EXPECT_EQ(Record(1), full);
  EXPECT_EQ(whosonFile.QueueHasData(1), 1);

  // Room for one: the character fits, a string of two is refused whole.
  Make({NodeRecord(1, 8, 10)});
  EXPECT_EQ(whosonFile.QueuePutString(1, "xy"), 0);
  EXPECT_EQ(Record(1), NodeRecord(1, 8, 10));
  EXPECT_EQ(whosonFile.QueuePutString(1, "x"), 1);
  EXPECT_EQ(whosonFile.QueuePutChar(1, 'y'), 0);
  EXPECT_EQ(GetU16(Record(1).data(), WhosonRecord::writeIndex), 9);

  // From empty, 1023 characters fit in one string and come out in order;
  // 1024 never do.
  Make({NodeRecord(1, 700, 700)});
  std::string all;
  for (int i = 0; i < 1024; ++i) all += char('a' + i % 26);
  EXPECT_EQ(whosonFile.QueuePutString(1, all.c_str()), 0);
  EXPECT_EQ(Record(1), NodeRecord(1, 700, 700));
  all.pop_back();
  EXPECT_EQ(whosonFile.QueuePutString(1, all.c_str()), 1023);
  EXPECT_EQ(whosonFile.QueuePutChar(1, 'z'), 0);
  std::string taken;
  for (int c; (c = whosonFile.QueueGetChar(1)) >= 0;) taken += char(c);
  EXPECT_EQ(taken, all);
}

TEST_F(WhosonTest, PositionsOutsideTheRingReadAsEmptyAndAPutRestartsTheQueue) {
  struct Case {
    uint16_t writeIndex;
    uint16_t readIndex;
  } cases[] = {{1024, 0}, {0, 1024}, {5000, 3}, {65535, 65535}, {1024, 1024}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bad = NodeRecord(1, c.writeIndex, c.readIndex);
    Make({bad, NodeRecord(2, 0, 0)});
    EXPECT_EQ(whosonFile.QueueHasData(1), 0) << c.writeIndex << "/" << c.readIndex;
    EXPECT_EQ(whosonFile.QueueGetChar(1), -1);
    EXPECT_EQ(Record(1), bad);

    EXPECT_EQ(whosonFile.QueuePutChar(1, 'Z'), 1);
    std::vector<uint8_t> expected = NodeRecord(1, 1, 0);
    expected[kRing] = 'Z';
    EXPECT_EQ(Record(1), Cleared(expected));
    EXPECT_EQ(Record(2), NodeRecord(2, 0, 0));
    EXPECT_EQ(whosonFile.QueueGetChar(1), 'Z');
  }
}

TEST_F(WhosonTest, MissingRecordsAreNeverCreatedOrWaitedFor) {
  Make({NodeRecord(1, 2, 0), NodeRecord(2, 2, 0)});
  const std::vector<uint8_t> before = ReadFileBytes(FilePath());
  for (int16_t node :
       {int16_t(0), int16_t(-1), int16_t(-32768), int16_t(3), int16_t(32767)}) {
    EXPECT_EQ(whosonFile.QueueHasData(node), 0) << node;
    EXPECT_EQ(whosonFile.QueueGetChar(node), -1) << node;
    EXPECT_EQ(whosonFile.QueuePutChar(node, 'x'), 0) << node;
    EXPECT_EQ(whosonFile.QueuePutString(node, "xy"), 0) << node;
    EXPECT_EQ(whosonFile.QueuePutString(node, ""), 0) << node;
  }
  // A trailing partial record is no record either.
  std::vector<uint8_t> partial = before;
  partial.resize(before.size() + kWhosonRecord - 1, 0xEE);
  WriteFileBytes(FilePath(), partial);
  EXPECT_EQ(whosonFile.QueuePutChar(3, 'x'), 0);
  EXPECT_EQ(ReadFileBytes(FilePath()), partial);
  WriteFileBytes(FilePath(), before);

  whosonFile.Close();
  EXPECT_EQ(whosonFile.QueueHasData(1), 0);
  EXPECT_EQ(whosonFile.QueueGetChar(1), -1);
  EXPECT_EQ(whosonFile.QueuePutChar(1, 'x'), 0);
  EXPECT_EQ(ReadFileBytes(FilePath()), before);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(WhosonTest, ARecordHeldElsewhereForTheWholeWaitIsLeftAlone) {
  Make({NodeRecord(1, 0, 0), NodeRecord(2, 4, 0)});
  const std::vector<uint8_t> before = ReadFileBytes(FilePath());
  // Another open file of WHOSON.DAT keeps node 2's record locked, as another
  // node's operation would.
  Stream* other = ShareOpen(FilePath().c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(other, nullptr);
  {
    RangeHold elsewhere = HoldRange(other, kWhosonRecord, kWhosonRecord);
    ASSERT_EQ(elsewhere.outcome(), LockOutcome::kLocked);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(whosonFile.QueueHasData(2), 0);
    EXPECT_EQ(whosonFile.QueueGetChar(2), -1);
    EXPECT_EQ(whosonFile.QueuePutChar(2, 'x'), 0);
    EXPECT_EQ(whosonFile.QueuePutString(2, "xy"), 0);
    // Four waits of the test's policy (3 attempts, 20 ms apart), no more.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ReadFileBytes(FilePath()), before);
    EXPECT_GE(GetLockStatistics().timeouts, 4u);
    // Node 1 is not held up by node 2's record.
    EXPECT_EQ(whosonFile.QueuePutChar(1, 'y'), 1);
  }
  EXPECT_EQ(whosonFile.QueueHasData(2), 1);
  EXPECT_EQ(whosonFile.QueuePutChar(2, 'x'), 1);
  CloseStream(other);
}

// Several nodes put known sequences into one node's queue while another takes
// from it. A put that finds the queue full is tried again, so every character
// must arrive exactly once and in its producer's order, and the strings of
// the string producer must arrive unbroken.
// Run once more with classic locks, as every CrossProcess suite is.
using WhosonCrossProcess = WhosonTest;

TEST_F(WhosonCrossProcess, ConcurrentProducersAndAConsumerLoseNothing) {
  Make({NodeRecord(1, 0, 0), NodeRecord(2, 0, 0)});
  whosonFile.Close();  // every process opens the file itself

  constexpr int kProducers = 3;
  constexpr int kPerProducer = 1000;
  constexpr int kChunk = 4;  // the last producer puts strings of this length
  const std::string systemDir = dir_.path();
  const std::string takenPath = dir_ / "taken.bin";
  const std::string donePath = dir_ / "done";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  auto open = [&] {
    DetectShare();
    SetSystemDir(systemDir.c_str());
    whosonFile.OpenDefault();
    return whosonFile.isOpen != 0;
  };
  // Character i of producer p: p in the top two bits, i modulo 64 below.
  auto item = [](int p, int i) { return char((p << 6) | (i & 63)); };

  std::vector<int> pids;
  for (int p = 0; p < kProducers; ++p) {
    pids.push_back(test::ForkChild([&, p] {
      if (!open()) return 2;
      for (int i = 0; i < kPerProducer;) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        if (p == kProducers - 1) {
          char chunk[kChunk + 1] = {};
          for (int k = 0; k < kChunk; ++k) chunk[k] = item(p, i + k);
          // Items of this producer have the top bit set, so none is a NUL.
          if (whosonFile.QueuePutString(1, chunk) == kChunk)
            i += kChunk;
          else
            ::usleep(200);
        } else if (whosonFile.QueuePutChar(1, uint8_t(item(p, i))) == 1) {
          ++i;
        } else {
          ::usleep(200);
        }
      }
      return 0;
    }));
  }
  // The consumer takes until the producers are done and the queue is empty.
  const int consumer = test::ForkChild([&] {
    if (!open()) return 2;
    std::string taken;
    while (std::chrono::steady_clock::now() < deadline) {
      const int c = whosonFile.QueueGetChar(1);
      if (c >= 0) {
        taken += char(c);
      } else if (test::PathExists(donePath)) {
        if (whosonFile.QueueHasData(1) == 0) break;
      } else {
        ::usleep(100);
      }
    }
    WriteFileBytes(takenPath, std::vector<uint8_t>(taken.begin(), taken.end()));
    return 0;
  });
  for (int pid : pids) EXPECT_EQ(test::WaitChild(pid), 0);
  WriteFileBytes(donePath, {});
  EXPECT_EQ(test::WaitChild(consumer), 0);

  const std::vector<uint8_t> taken = ReadFileBytes(takenPath);
  int next[kProducers] = {};
  std::vector<size_t> chunkPlace;  // where each of the string producer's items came
  for (size_t at = 0; at < taken.size(); ++at) {
    const int p = taken[at] >> 6;
    ASSERT_LT(p, kProducers) << "at " << at;
    ASSERT_EQ(taken[at] & 63, next[p] & 63) << "producer " << p << " item " << next[p];
    ++next[p];
    if (p == kProducers - 1) chunkPlace.push_back(at);
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << p;
  EXPECT_EQ(taken.size(), size_t(kProducers * kPerProducer));
  for (size_t i = 0; i < chunkPlace.size(); i += kChunk) {
    EXPECT_EQ(chunkPlace[i + kChunk - 1] - chunkPlace[i], size_t(kChunk - 1))
        << "string " << i / kChunk << " was broken up";
  }
  // Nothing left over, nothing added to another node.
  ASSERT_TRUE(open());
  EXPECT_EQ(whosonFile.QueueHasData(1), 0);
  EXPECT_EQ(Record(2), NodeRecord(2, 0, 0));
}

}  // namespace
}  // namespace kovra
