// The system and node records: default layouts byte for byte, reserved parts
// cleared before writes, and the numbering of new nodes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kovra/formats/flags.h"
#include "kovra/formats/node.h"
#include "kovra/formats/sysdat1.h"
#include "kovra/formats/sysdat2.h"
#include "kovra/installation.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using Bytes = std::vector<uint8_t>;

// The copy takes the closing NUL as well and checks no bounds, so the caller must leave s.size() +
// 1 bytes from the offset.
void PutString(Bytes& b, size_t offset, const std::string& s) {
  std::memcpy(b.data() + offset, s.c_str(), s.size() + 1);
}
// Low byte first, whatever the host's byte order: 60 at offset 1437 gives 60 there and 0 at 1438.
void PutWord(Bytes& b, size_t offset, uint16_t v) {
  b[offset] = uint8_t(v);
  b[offset + 1] = uint8_t(v >> 8);
}

// The default system record, written out field by field from the layout table.
Bytes DefaultSystemRecord() {
  // Starting from zeros means that every byte not set below is expected to be zero in the file
  // too, including the node count at 1427.
  Bytes b(4096, 0);
  PutString(b, 81, "Unnamed BBS");
  PutString(b, 122, "Joe Sysop");
  PutString(b, 183, "ZIP");
  PutString(b, 203, "SCAN.EXE %F /ALL /NOMEM");
  const char* slots[] = {
      "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F",   "ARJ.EXE a %F",
      "ARJ.EXE e %F",        "LHA.EXE a /m %F",     "LHA.EXE e %F",
      "PAK.EXE a /c %F",     "PAK.EXE e %F",        "PAK.EXE a %F",
      "PAK.EXE e %F",        "PKZIP.EXE -a -ex %F", "PKUNZIP.EXE -o %F",
      "RAR.EXE a %F",        "RAR.EXE e %F"};
  // Fourteen fields of 81 bytes: the last starts at 284 + 81 * 13 = 1337 and ends just before
  // 1418, where the date begins.
  for (int k = 0; k < 14; ++k) PutString(b, 284 + 81 * size_t(k), slots[k]);
  PutString(b, 1418, "01/01/90");
  const std::pair<size_t, uint16_t> words[] = {
      {1437, 60}, {1439, 5}, {1441, 60}, {1443, 100}, {1445, 10}, {1447, 60}, {1449, 1}};
  for (auto [offset, value] : words) PutWord(b, offset, value);
  // Flags count from the lowest bit of the first byte, so 0x19 sets flags 0, 3 and 4.
  b[1461] = 0x19;
  return b;
}

// Gives each test a system directory and a node directory of its own, with no record files in
// them; a test writes those it needs before it calls CreateDefault.
class Records : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    std::filesystem::create_directories(dir_ / "sys");
    std::filesystem::create_directories(dir_ / "node");
    ASSERT_TRUE(SetSystemDir((dir_ / "sys").c_str()));
    ASSERT_TRUE(SetNodeDir((dir_ / "node").c_str()));
  }
  std::string SystemFile() { return dir_ / "sys/SYSDAT1.DAT"; }
  std::string NodeFilePath() { return dir_ / "node/NODE.DAT"; }
};

TEST_F(Records, DefaultSystemRecordMatchesTheLayoutByteForByte) {
  sysdat1File.CreateDefault();
  EXPECT_EQ(test::ReadFileBytes(SystemFile()), DefaultSystemRecord());
}

TEST_F(Records, DefaultsAreWrittenOnlyWhenTheFileIsAbsent) {
  // An empty file counts as present: existence decides, not size, so none of the three files may
  // be filled in or replaced.
  test::WriteFileBytes(SystemFile(), {});
  test::WriteFileBytes(NodeFilePath(), {});
  test::WriteFileBytes(dir_ / "node/SYSDAT2.DAT", {'x'});
  sysdat1File.CreateDefault();
  nodeFile.CreateDefault();
  sysdat2File.CreateDefault();
  EXPECT_TRUE(test::ReadFileBytes(SystemFile()).empty());
  EXPECT_TRUE(test::ReadFileBytes(NodeFilePath()).empty());
  EXPECT_EQ(test::ReadFileBytes(dir_ / "node/SYSDAT2.DAT"), Bytes{'x'});
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(Records, ANewNodeRaisesTheCountAndTakesItsNumber) {
  // A system record full of settings, with nodeCount 3.
  Bytes system(4096);
  // The fixed seed gives the same bytes on every run, and random content shows up any setting that
  // the update fails to carry over.
  std::mt19937 random(7);
  for (uint8_t& byte : system) byte = uint8_t(random());
  PutWord(system, 1427, 3);
  test::WriteFileBytes(SystemFile(), system);

  nodeFile.CreateDefault();
  // The message is streamed only when the assertion fails, so the list is not empty when its first
  // element is taken.
  ASSERT_TRUE(FatalMessages().empty()) << FatalMessages()[0];

  Bytes expected = system;
  PutWord(expected, 1427, 4);
  // Flag 19 is bit 3 of byte 1463, so flags 16 to 18 in that byte survive and the rest of the ten
  // flag bytes, up to 1470, become zero. The fill below clears what follows them.
  ClearBits(expected.data() + 1461, 19, 10);
  std::fill(expected.begin() + 1471, expected.end(), 0);
  EXPECT_EQ(test::ReadFileBytes(SystemFile()), expected);
  // The record in memory must show the raised count as well, not only the file.
  EXPECT_EQ(GetU16(sysdat1File.record, Sysdat1Record::nodeCount), 4);

  Bytes node(4096, 0);
  PutString(node, 0, "ATS0=0Q0E0M0V1H0S2=43X1^M");
  PutString(node, 81, "ARQ");
  PutString(node, 86, "ATZ^M");
  PutString(node, 102, "ATA^M");
  PutString(node, 118, "ATH0^M");
  PutString(node, 134, "ATH1^M");
  PutString(node, 150, "01/01/90");
  // The new node's number is the count after it was raised, 3 + 1.
  PutWord(node, 159, 4);
  PutWord(node, 161, 1);
  PutWord(node, 163, 5);
  PutWord(node, 165, 1);
  PutWord(node, 169, 3);
  const uint8_t baud[] = {0x60, 0x09, 0x00, 0x00};
  std::memcpy(node.data() + 175, baud, 4);
  node[179] = 0x20;
  EXPECT_EQ(test::ReadFileBytes(NodeFilePath()), node);
}

// Two ways of having no system record: the file is absent, or it is shorter than one record. Both
// must end in a fatal message without creating or changing a file.
TEST_F(Records, NoNodeIsMadeWithoutASystemRecord) {
  nodeFile.CreateDefault();
  ASSERT_EQ(FatalMessages().size(), 1u);
  EXPECT_NE(FatalMessages()[0].find("does not exist"), std::string::npos);
  EXPECT_FALSE(test::PathExists(SystemFile()));

  test::WriteFileBytes(SystemFile(), Bytes(100, 0));
  nodeFile.CreateDefault();
  // Messages add up over the test, so the second refusal is at index 1.
  ASSERT_EQ(FatalMessages().size(), 2u);
  EXPECT_NE(FatalMessages()[1].find("holds no system record"), std::string::npos);
  EXPECT_EQ(test::ReadFileBytes(SystemFile()), Bytes(100, 0));
  EXPECT_FALSE(test::PathExists(NodeFilePath()));
}

// "n<p>_<n>", built by appending: GCC 12 at -O3 reports a false -Wrestrict
// for "literal" + std::string (GCC bug 105329).
std::string NodeName(int p, int n) {
  std::string name = "n";
  name += std::to_string(p);
  name += '_';
  name += std::to_string(n);
  return name;
}

// Run once more with classic locks, as every CrossProcess suite is.
using RecordsCrossProcess = Records;

// Each child has its own globals after the fork, so the children meet only in SYSDAT1.DAT. If two
// of them read the same count before either wrote it back, they would give out the same number.
TEST_F(RecordsCrossProcess, NodesCreatedAtTheSameMomentGetDifferentNumbers) {
  sysdat1File.CreateDefault();
  constexpr int kProcesses = 8, kNodesEach = 40;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<int> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(test::ForkChild([&, p] {
      DetectShare();
      char go;
      // Each child blocks here until the parent has forked them all, then takes one byte of the
      // eight written, so that they start nearly together.
      if (::read(start[0], &go, 1) != 1) return 2;
      for (int n = 0; n < kNodesEach; ++n) {
        const std::string node = dir_ / NodeName(p, n);
        std::filesystem::create_directory(node);
        SetNodeDir(node.c_str());
        nodeFile.CreateDefault();
      }
      return FatalMessages().empty() ? 0 : 1;
    }));
  }
  ASSERT_EQ(::write(start[1], std::string(kProcesses, 'g').data(), kProcesses),
            kProcesses);
  for (int child : children) EXPECT_EQ(test::WaitChild(child), 0);
  ::close(start[0]);
  ::close(start[1]);
  std::set<int> numbers;
  for (int p = 0; p < kProcesses; ++p) {
    for (int n = 0; n < kNodesEach; ++n) {
      const Bytes node = test::ReadFileBytes(dir_ / (NodeName(p, n) + "/NODE.DAT"));
      ASSERT_EQ(node.size(), 4096u);
      numbers.insert(GetU16(node.data(), NodeRecord::nodeNumber));
    }
  }
  // 320 different numbers with 1 as the lowest and 320 as the highest leave no gap and no
  // duplicate.
  EXPECT_EQ(numbers.size(), size_t(kProcesses * kNodesEach));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), kProcesses * kNodesEach);
  EXPECT_EQ(GetU16(test::ReadFileBytes(SystemFile()).data(), Sysdat1Record::nodeCount),
            kProcesses * kNodesEach);
}

TEST_F(Records, SystemPointerNamesTheNodeDirectoryWithOneBackslash) {
  ::setenv("KOVRA_DRIVE_D", dir_.path().c_str(), 1);
  std::filesystem::create_directories(dir_ / "nodes/n1");
  for (const char* nodeDir : {"D:\\NODES\\N1", "D:\\NODES\\N1\\"}) {
    // CreateDefault leaves an existing file alone, so the first spelling's file must go before the
    // second is tried.
    std::filesystem::remove(dir_ / "nodes/n1/SYSDAT2.DAT");
    ASSERT_TRUE(SetNodeDir(nodeDir));
    // Leftover bytes in the buffer would reach the file if CreateDefault did not clear the record
    // before filling it.
    std::memset(sysdat2File.record, 0xEE, sizeof sysdat2File.record);
    sysdat2File.CreateDefault();
    Bytes expected(256, 0);
    PutString(expected, 0, "D:\\NODES\\N1\\");
    EXPECT_EQ(test::ReadFileBytes(dir_ / "nodes/n1/SYSDAT2.DAT"), expected) << nodeDir;
  }
  // A directory that, with its backslash, does not fit the field is refused.
  const std::string eighty(80, 'A');
  // SetNodeDir accepts the 80 characters; it is CreateDefault that refuses, as the added backslash
  // makes 81 before the NUL.
  ASSERT_TRUE(SetNodeDir(eighty.c_str()));
  sysdat2File.CreateDefault();
  ASSERT_FALSE(FatalMessages().empty());
  ::unsetenv("KOVRA_DRIVE_D");
}

TEST_F(Records, SavingTheNodeChangesOnlyTheLevelAndTheReservedParts) {
  // Two records long, so that a save reaching past the first 4096 bytes would show.
  Bytes before(4096 * 2);
  std::mt19937 random(11);
  for (uint8_t& byte : before) byte = uint8_t(random());
  // Set by hand because the random byte might have it clear, and then the last check could not
  // tell whether Save keeps it.
  before[179 + 1] |= 0x04;  // flag 10, which is not reserved
  test::WriteFileBytes(NodeFilePath(), before);

  nodeFile.Load();
  nodeFile.SetSecurityLevel(-2);
  nodeFile.Save();
  EXPECT_EQ(nodeFile.GetSecurityLevel(), -2);

  Bytes expected = before;
  // -2 as a 16-bit two's complement word.
  PutWord(expected, 167, 0xFFFE);
  // Flag 11 is bit 3 of byte 180, so flags 8 to 10 stay, and bytes 181 to 188 are cleared whole.
  ClearBits(expected.data() + 179, 11, 10);
  std::fill(expected.begin() + 189, expected.begin() + 4096, 0);
  const Bytes after = test::ReadFileBytes(NodeFilePath());
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(GetFlag(after.data() + 179, 10));
}

// The first argument is a bit number but the count is in bytes: with 19 and 10, byte 2 keeps its
// low three bits (0x07) and bytes 3 to 9 become zero. A first bit at or past the end, such as 80
// of 80, or a negative one clears nothing.
TEST(ClearBits, ClearsFromFirstToTheEndOfTheArray) {
  struct Case {
    int16_t first;
    uint16_t count;
    std::vector<uint8_t> after;
  } cases[] = {
      {19, 10, {0xFF, 0xFF, 0x07, 0, 0, 0, 0, 0, 0, 0}},
      {11, 10, {0xFF, 0x07, 0, 0, 0, 0, 0, 0, 0, 0}},
      {2, 1, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0, 2, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {80, 10, std::vector<uint8_t>(10, 0xFF)},
      {200, 10, std::vector<uint8_t>(10, 0xFF)},
      {-1, 10, std::vector<uint8_t>(10, 0xFF)},
  };
  for (const Case& c : cases) {
    // The buffer is ten bytes whatever the count, so clearing beyond a shorter array shows in the
    // bytes after it.
    std::vector<uint8_t> bytes(10, 0xFF);
    ClearBits(bytes.data(), c.first, c.count);
    EXPECT_EQ(bytes, c.after) << "first " << c.first << " count " << c.count;
  }
}

}  // namespace
}  // namespace kovra
