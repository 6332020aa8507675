#include "kovra/formats/user_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

using test::FatalMessages;
using test::ForkChild;
using test::LibraryTest;
using test::WaitChild;

constexpr int32_t kSlots = IndexSlot::kSlots;

// The name read as a base-256 number after a to z are raised, reduced modulo
// 65521: what the hash is for a name without the byte 0xFF.
int32_t ReferenceHash(const std::string& name) {
  unsigned __int128 v = 0;
  for (unsigned char c : name) v = v * 256 + ((c >= 'a' && c <= 'z') ? c - 32 : c);
  return int32_t(v % 65521);
}

// Names (upper-case letters and digits) whose home slots lie on the cyclic
// stretch of count slots starting at first, found by counting through names.
std::vector<std::string> NamesWithHomeIn(int32_t first, int32_t count, size_t n,
                                         uint32_t start = 1) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::string> names;
  for (uint32_t i = start; names.size() < n; ++i) {
    std::string name;
    for (uint32_t k = i; k > 0; k /= 36) name += kChars[k % 36];
    const int32_t offset = (HomeSlot(NameHash(name)) - first + kSlots) % kSlots;
    if (offset < count) names.push_back(name);
  }
  return names;
}

// perHome names for each of homes, found in one pass through the names.
std::map<int32_t, std::vector<std::string>> NamesByHome(const std::vector<int32_t>& homes,
                                                        size_t perHome) {
  std::map<int32_t, std::vector<std::string>> byHome;
  for (int32_t home : homes) byHome[home];
  size_t missing = homes.size() * perHome;
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (uint32_t i = 1; missing > 0; ++i) {
    std::string name;
    for (uint32_t k = i; k > 0; k /= 36) name += kChars[k % 36];
    const auto it = byHome.find(HomeSlot(NameHash(name)));
    if (it == byHome.end() || it->second.size() == perHome) continue;
    it->second.push_back(name);
    --missing;
  }
  return byHome;
}

class UserIndexTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::filesystem::create_directories(dir_ / "system/MWORK");
    ASSERT_TRUE(SetSystemDir((dir_ / "system").c_str()));
    usersPath_ = dir_ / "system/MWORK/USERS.IDX";
    aliasPath_ = dir_ / "system/MWORK/ALIAS.IDX";
    MakeTable(usersPath_, kSlots);
    MakeTable(aliasPath_, kSlots);
    Open();
  }

  static void MakeTable(const std::string& path, int32_t slots) {
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(path, uint64_t(slots) * IndexSlot::kSize);
  }

  static void Open() {
    usersIdxFile.OpenIndex(0);
    aliasIdxFile.OpenIndex(1);
  }

  // The 65 bytes of slot n as they stand in the file.
  static std::vector<uint8_t> SlotBytes(const std::string& path, int32_t n) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(int64_t(n - 1) * IndexSlot::kSize);
    std::vector<uint8_t> bytes(IndexSlot::kSize);
    in.read(reinterpret_cast<char*>(bytes.data()), IndexSlot::kSize);
    return bytes;
  }
  static void PutSlotBytes(const std::string& path, int32_t n,
                           const std::vector<uint8_t>& bytes) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(int64_t(n - 1) * IndexSlot::kSize);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  static std::string SlotName(const std::string& path, int32_t n) {
    const std::vector<uint8_t> bytes = SlotBytes(path, n);
    return std::string(GetText(bytes.data(), IndexSlot::name));
  }
  static uint16_t SlotNumber(const std::string& path, int32_t n) {
    return GetU16(SlotBytes(path, n).data(), IndexSlot::userNumber);
  }

  // The user number that a successful Lookup left in the buffer.
  static int32_t Found(UserIndexFile& index, const std::string& name) {
    if (index.Lookup(name.c_str()) == 0) return -1;
    return GetU16(index.record, IndexSlot::userNumber);
  }

  std::string usersPath_;
  std::string aliasPath_;
};

TEST(NameHash, WorkedValuesAndHomeSlots) {
  struct Case {
    std::string name;
    int32_t hash;
    int32_t home;
  } cases[] = {
      {"abc", 17938, 17939},
      {"ABC", 17938, 17939},
      {"Abc", 17938, 17939},
      {"", 0, 1},
      {"A\xFF", 16639, 16640},  // 65 * 256 - 1: the byte 0xFF counts as -1
      {"\xFF", -1, 1},          // outside the table: the probe starts at slot 1
      {"\xFF\xF1", -15, 1},
      {"\xFF\xF0", -16, 65521},  // 65537 + hash, inside the table
      {"\xFF\x01", -255, 65282},
      {"\xE9", 0xE9, 0xEA},  // letters beyond ASCII are not folded
      {"\xC9", 0xC9, 0xCA},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameHash(c.name.c_str()), c.hash) << c.name;
    EXPECT_EQ(HomeSlot(c.hash), c.home) << c.name;
  }
  EXPECT_EQ(HomeSlot(-65520), 17);
  EXPECT_EQ(HomeSlot(65520), 65521);
  EXPECT_EQ(NextSlot(65521), 1);

  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string name(1 + random() % 15, ' ');
    for (char& c : name) c = char(1 + random() % 254);  // 0x01 to 0xFE
    ASSERT_EQ(NameHash(name.c_str()), ReferenceHash(name)) << i;
  }
}

TEST(NameHash, SameNameFoldsAsciiLettersOnly) {
  EXPECT_TRUE(SameName("John Smith", "JOHN smith"));
  EXPECT_FALSE(SameName("John", "John "));
  EXPECT_FALSE(SameName("\xE9t\xE9", "\xC9T\xC9"));
  EXPECT_TRUE(SameName("\xE9t\xE9", "\xE9T\xE9"));
  EXPECT_FALSE(SameName("[", "{"));  // 0x5B and 0x7B are no letters
}

TEST_F(UserIndexTest, InsertStoresTheSlotAndLookupFindsItInAnyCapitals) {
  // The empty slot holds old bytes after its first byte: they stay.
  std::vector<uint8_t> old(IndexSlot::kSize, 0x55);
  old[0] = 0;
  PutSlotBytes(usersPath_, 17939, old);

  EXPECT_EQ(usersIdxFile.Insert("abc", 0x12345), 17939);
  const std::vector<uint8_t> slot = SlotBytes(usersPath_, 17939);
  EXPECT_EQ(std::string(slot.begin(), slot.begin() + 4), std::string("abc\0", 4));
  EXPECT_EQ(slot[4], 0x55);
  EXPECT_EQ(GetU16(slot.data(), IndexSlot::userNumber), 0x2345);
  EXPECT_EQ(GetU16(slot.data(), IndexSlot::reserved), 0);

  for (const char* probe : {"abc", "ABC", "Abc"}) {
    EXPECT_EQ(usersIdxFile.Lookup(probe), 17939) << probe;
    EXPECT_EQ(GetU16(usersIdxFile.record, IndexSlot::userNumber), 0x2345);
  }
  EXPECT_EQ(usersIdxFile.Lookup("abd"), 0);
  EXPECT_EQ(usersIdxFile.Lookup(""), 0);
  EXPECT_EQ(usersIdxFile.Lookup(nullptr), 0);

  // The same name again goes further on; Lookup keeps finding the first.
  EXPECT_EQ(usersIdxFile.Insert("ABC", 9), 17940);
  EXPECT_EQ(usersIdxFile.Lookup("abc"), 17939);

  // Bytes 0x80 to 0xFF are compared by value.
  ASSERT_NE(usersIdxFile.Insert("\xE9t\xE9", 4), 0);
  EXPECT_EQ(Found(usersIdxFile, "\xE9T\xE9"), 4);
  EXPECT_EQ(usersIdxFile.Lookup("\xC9T\xC9"), 0);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UserIndexTest, ProbeWrapsFromTheLastSlotToTheFirst) {
  const std::vector<std::string> names = NamesWithHomeIn(kSlots, 1, 4);
  EXPECT_EQ(usersIdxFile.Insert(names[0].c_str(), 1), kSlots);
  EXPECT_EQ(usersIdxFile.Insert(names[1].c_str(), 2), 1);
  EXPECT_EQ(usersIdxFile.Insert(names[2].c_str(), 3), 2);
  EXPECT_EQ(usersIdxFile.Lookup(names[2].c_str()), 2);
  EXPECT_EQ(usersIdxFile.Lookup(names[3].c_str()), 0);
}

TEST_F(UserIndexTest, NamesLongerThanTheFieldAreRefused) {
  const std::string sixty(60, 'N');
  const std::string sixtyOne(61, 'N');
  EXPECT_EQ(usersIdxFile.Insert(sixtyOne.c_str(), 5), 0);
  EXPECT_EQ(SlotName(usersPath_, HomeSlot(NameHash(sixtyOne.c_str()))), "");

  const int32_t slot = usersIdxFile.Insert(sixty.c_str(), 6);
  ASSERT_NE(slot, 0);
  EXPECT_EQ(SlotName(usersPath_, slot), sixty);
  EXPECT_EQ(SlotBytes(usersPath_, slot)[60], 0);
  EXPECT_EQ(Found(usersIdxFile, sixty), 6);
  EXPECT_EQ(usersIdxFile.Lookup(sixtyOne.c_str()), 0);
  EXPECT_EQ(usersIdxFile.Rename(sixty.c_str(), sixtyOne.c_str()), 0);
  EXPECT_EQ(usersIdxFile.Rename(sixtyOne.c_str(), "short"), 0);
  EXPECT_EQ(Found(usersIdxFile, sixty), 6);
  // A stored name that fills the field without a NUL is never a match for a
  // name that fits.
  std::vector<uint8_t> full(IndexSlot::kSize, 'Q');
  PutU16(full.data(), IndexSlot::userNumber, 7);
  PutSlotBytes(usersPath_, slot, full);
  EXPECT_EQ(usersIdxFile.Lookup(sixty.c_str()), 0);
}

TEST_F(UserIndexTest, NegativeHashesUseTheirSlotInsideTheTable) {
  struct Case {
    const char* name;
    int32_t slot;
  } cases[] = {{"\xFF", 1}, {"\xFF\xF1", 2}, {"\xFF\xF0", 65521}, {"\xFF\x01", 65282}};
  for (const Case& c : cases) EXPECT_EQ(usersIdxFile.Insert(c.name, 3), c.slot) << c.slot;
  for (const Case& c : cases) EXPECT_EQ(usersIdxFile.Lookup(c.name), c.slot) << c.slot;
  EXPECT_EQ(std::filesystem::file_size(usersPath_), uint64_t(IndexSlot::kTableBytes));
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UserIndexTest, FullTableEndsEveryProbe) {
  usersIdxFile.Close();
  {
    std::vector<uint8_t> table(size_t(IndexSlot::kTableBytes), 0);
    for (int32_t n = 0; n < kSlots; ++n) table[size_t(n) * IndexSlot::kSize] = 'Z';
    test::WriteFileBytes(usersPath_, table);
  }
  const std::vector<uint8_t> before = test::ReadFileBytes(usersPath_);
  Open();
  EXPECT_EQ(usersIdxFile.Lookup("absent"), 0);
  EXPECT_EQ(usersIdxFile.Insert("absent", 1), 0);
  EXPECT_EQ(test::ReadFileBytes(usersPath_), before);
  // Renaming in a full table: the only free slot is the old name's own.
  const int32_t home = HomeSlot(NameHash("Z"));
  EXPECT_EQ(usersIdxFile.Rename("Z", "absent"), home);
  EXPECT_EQ(usersIdxFile.Lookup("absent"), home);
  EXPECT_EQ(usersIdxFile.Lookup("Z"), HomeSlot(NameHash("Z")) + 1);
}

TEST_F(UserIndexTest, ShortTableReadsAsEmptyAndTakesNoWrite) {
  usersIdxFile.Close();
  MakeTable(usersPath_, 100);
  // A run that reaches the end of the file.
  const std::vector<std::string> names = NamesWithHomeIn(99, 1, 3);
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> slot(IndexSlot::kSize, 0);
    PutText(slot.data(), IndexSlot::name, names[size_t(i)]);
    PutU16(slot.data(), IndexSlot::userNumber, uint16_t(i + 1));
    PutSlotBytes(usersPath_, 99 + i, slot);
  }
  Open();
  EXPECT_EQ(Found(usersIdxFile, names[1]), 2);
  EXPECT_EQ(usersIdxFile.Lookup(names[2].c_str()), 0);  // slot 101 lies beyond the end
  EXPECT_EQ(usersIdxFile.Lookup(NamesWithHomeIn(40000, 1, 1)[0].c_str()), 0);
  EXPECT_EQ(usersIdxFile.Insert("abc", 1), 0);
  EXPECT_EQ(usersIdxFile.Rename(names[0].c_str(), "abc"), 0);
  EXPECT_EQ(std::filesystem::file_size(usersPath_), 100u * IndexSlot::kSize);
  EXPECT_EQ(Found(usersIdxFile, names[0]), 1);
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UserIndexTest, ClosedIndexFindsNothingAndWritesNothing) {
  usersIdxFile.Insert("abc", 1);
  usersIdxFile.Close();
  const std::vector<uint8_t> before = SlotBytes(usersPath_, 17939);
  EXPECT_EQ(usersIdxFile.Lookup("abc"), 0);
  EXPECT_EQ(usersIdxFile.Insert("xyz", 2), 0);
  EXPECT_EQ(usersIdxFile.Rename("abc", "xyz"), 0);
  EXPECT_EQ(SlotBytes(usersPath_, 17939), before);
  EXPECT_EQ(SlotName(usersPath_, HomeSlot(NameHash("xyz"))), "");
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UserIndexTest, RenameRewritesOrMovesAndEmptiesTheOldSlot) {
  ASSERT_EQ(usersIdxFile.Insert("abc", 42), 17939);
  // Other capitals: the same slot, the same number.
  EXPECT_EQ(usersIdxFile.Rename("ABC", "aBc"), 17939);
  EXPECT_EQ(SlotName(usersPath_, 17939), "aBc");
  EXPECT_EQ(SlotNumber(usersPath_, 17939), 42);

  // A name with another home: the old slot is emptied, its characters kept.
  const int32_t moved = usersIdxFile.Rename("abc", "Xavier");
  EXPECT_EQ(moved, HomeSlot(NameHash("Xavier")));
  EXPECT_EQ(Found(usersIdxFile, "xavier"), 42);
  EXPECT_EQ(usersIdxFile.Lookup("abc"), 0);
  const std::vector<uint8_t> emptied = SlotBytes(usersPath_, 17939);
  EXPECT_EQ(emptied[0], 0);
  EXPECT_EQ(std::string(emptied.begin() + 1, emptied.begin() + 4),
            std::string("Bc\0", 3));
  EXPECT_EQ(GetU16(emptied.data(), IndexSlot::userNumber), 0);
  EXPECT_EQ(GetU16(emptied.data(), IndexSlot::reserved), 0);

  // An absent old name: 0 and nothing written.
  const std::vector<uint8_t> before = SlotBytes(usersPath_, HomeSlot(NameHash("Nobody")));
  EXPECT_EQ(usersIdxFile.Rename("abc", "Nobody"), 0);
  EXPECT_EQ(SlotBytes(usersPath_, HomeSlot(NameHash("Nobody"))), before);
}

TEST_F(UserIndexTest, RenameKeepsTheRestOfTheRunReachable) {
  struct Case {
    const char* what;
    int32_t home;
  } cases[] = {{"within a run", 30000}, {"across the wrap", kSlots - 1}};
  uint32_t start = 1;
  for (const Case& c : cases) {
    // Five names sharing two neighbouring homes fill home .. home + 4; the
    // first is renamed away, and each of the rest must still be found.
    // The first is inserted first, so it sits at its home with at least
    // three of the others after it in the run.
    const std::vector<std::string> names = NamesWithHomeIn(c.home, 2, 5, start);
    start = 5000000;
    for (size_t i = 0; i < names.size(); ++i) {
      ASSERT_NE(usersIdxFile.Insert(names[i].c_str(), int32_t(i + 1)), 0);
    }
    ASSERT_NE(usersIdxFile.Rename(names[0].c_str(), "Elsewhere Entirely"), 0);
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(Found(usersIdxFile, names[i]), int32_t(i + 1)) << c.what << " " << i;
    }
    EXPECT_EQ(usersIdxFile.Lookup(names[0].c_str()), 0) << c.what;
    ASSERT_NE(usersIdxFile.Rename("Elsewhere Entirely", ""), 0);
    EXPECT_EQ(usersIdxFile.Lookup("Elsewhere Entirely"), 0);
  }
}

// A node that dies part way through a rename (its process ends before one of
// the rename's writes) leaves every name of the run reachable: the renamed
// user under the old name, the new one, or both, and every other name.
// Run once more with classic locks, as every CrossProcess suite is.
using UserIndexCrossProcess = UserIndexTest;

TEST_F(UserIndexCrossProcess, ARenameCutShortAtAnyWriteLosesNoName) {
  const std::vector<std::string> names = NamesWithHomeIn(30000, 2, 5);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_NE(usersIdxFile.Insert(names[i].c_str(), int32_t(i + 1)), 0);
  }
  const std::vector<uint8_t> table = test::ReadFileBytes(usersPath_);
  const char* const kNew = "Elsewhere Entirely";
  CloseAllStreams();
  // Dies before write number `stop` of the rename (none: 0), or counts them.
  auto renameIn = [&](int stop) {
    return WaitChild(ForkChild([&] {
      test::ForwardingPlatform platform;
      int writes = 0;
      platform.onWrite = [&](const std::string&, int64_t, size_t) {
        if (++writes == stop) ::_exit(0);
      };
      Open();
      if (usersIdxFile.Rename(names[0].c_str(), kNew) == 0) return 1;
      return 100 + writes;  // how many writes a whole rename takes
    }));
  };
  const int whole = renameIn(0) - 100;
  ASSERT_GE(whole, 3) << "the rename moves names of its run";
  for (int stop = 1; stop <= whole; ++stop) {
    test::WriteFileBytes(usersPath_, table);
    EXPECT_EQ(renameIn(stop), 0);
    Open();
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(Found(usersIdxFile, names[i]), int32_t(i + 1)) << "stop " << stop;
    }
    EXPECT_TRUE(Found(usersIdxFile, names[0]) == 1 || Found(usersIdxFile, kNew) == 1)
        << "stop " << stop;
    CloseAllStreams();
  }
}

// A table that another node keeps locked: Insert and Rename give up after
// one wait and write nothing; Lookup waits on until the table is free.
TEST_F(UserIndexTest, TableHeldByAnotherNode) {
  ASSERT_EQ(usersIdxFile.Insert("abc", 8), 17939);
  const std::vector<uint8_t> before = test::ReadFileBytes(usersPath_);
  {
    Stream* other = ShareOpen(usersPath_.c_str(), "r+b", ShareMode::kDenyNone);
    ASSERT_NE(other, nullptr);
    RangeHold held = HoldRange(other, 0, IndexSlot::kTableBytes);
    ASSERT_EQ(held.outcome(), LockOutcome::kLocked);
    EXPECT_EQ(usersIdxFile.Insert("xyz", 9), 0);
    EXPECT_EQ(usersIdxFile.Rename("abc", "xyz"), 0);
    held.Release();
    CloseStream(other);
  }
  EXPECT_EQ(test::ReadFileBytes(usersPath_), before);

  // Another node keeps the table past a whole wait of the lookup, then lets
  // go: the lookup waits on and finds the name.
  test::LockHolder holder(usersPath_, 0, IndexSlot::kTableBytes);
  ASSERT_TRUE(holder.held());
  test::ForwardingPlatform platform;
  platform.virtualTime = true;
  ResetLockStatistics();
  platform.onSleep = [&](uint32_t) {
    if (GetLockStatistics().timeouts >= 1) holder.Release();
  };
  EXPECT_EQ(Found(usersIdxFile, "ABC"), 8);
  EXPECT_GE(GetLockStatistics().timeouts, 1u);
}

// Lookups read many slots at a time: a long run that crosses the wrap from
// slot 65521 to slot 1, and a file that ends inside a run, in the middle of
// a slot, must give what a probe slot by slot gives: the slot of the name,
// that slot in the buffer, and for a name not found the last slot read.
TEST_F(UserIndexTest, LookupsReadingBlocksKeepTheProbeRule) {
  const int32_t first = kSlots - 1400;
  const std::vector<std::string> names = NamesWithHomeIn(first, 1500, 3000);
  std::vector<uint8_t> table(size_t(IndexSlot::kTableBytes), 0);
  std::map<std::string, int32_t> slotOf;
  for (size_t i = 0; i < names.size(); ++i) {
    int32_t slot = HomeSlot(NameHash(names[i]));
    while (table[size_t(slot - 1) * IndexSlot::kSize] != 0) slot = NextSlot(slot);
    uint8_t* at = &table[size_t(slot - 1) * IndexSlot::kSize];
    PutText(at, IndexSlot::name, names[i]);
    PutU16(at, IndexSlot::userNumber, uint16_t(i + 1));
    at[IndexSlot::kSize - 1] = uint8_t(i);  // every slot's bytes differ
    slotOf[names[i]] = slot;
  }
  // A name not stored whose probe starts where the first name was stored
  // (at its home) and runs to the first empty slot after the run.
  const int32_t home = HomeSlot(NameHash(names[0]));
  const std::string absent = NamesWithHomeIn(home, 1, 1, 90000000)[0];
  ASSERT_EQ(slotOf.count(absent), 0u);
  int32_t end = home;
  while (table[size_t(end - 1) * IndexSlot::kSize] != 0) end = NextSlot(end);
  ASSERT_LT(end, first) << "the run does not cross the wrap";
  auto slotBytes = [&](int32_t slot) {
    return std::vector<uint8_t>(table.begin() + (slot - 1) * int64_t(IndexSlot::kSize),
                                table.begin() + slot * int64_t(IndexSlot::kSize));
  };
  auto buffer = [] {
    return std::vector<uint8_t>(usersIdxFile.record,
                                usersIdxFile.record + IndexSlot::kSize);
  };
  usersIdxFile.Close();
  test::WriteFileBytes(usersPath_, table);
  Open();
  for (size_t i = 0; i < names.size(); i += 7) {
    ASSERT_EQ(usersIdxFile.Lookup(names[i].c_str()), slotOf[names[i]]) << names[i];
    ASSERT_EQ(buffer(), slotBytes(slotOf[names[i]])) << names[i];
  }
  EXPECT_EQ(usersIdxFile.Lookup(absent.c_str()), 0);
  EXPECT_EQ(buffer(), slotBytes(end));

  // The file ends 30 bytes into slot first + 99: that slot and all after it
  // read as empty; the buffer keeps the last whole slot.
  usersIdxFile.Close();
  const int32_t cut = first + 99;
  test::WriteFileBytes(
      usersPath_, std::vector<uint8_t>(
                      table.begin(), table.begin() + (cut - 1) * IndexSlot::kSize + 30));
  Open();
  for (const auto& [name, slot] : slotOf) {
    if (slot < first || slot >= first + 200 || slot % 5 != 0) continue;
    std::memset(usersIdxFile.record, 0xEE, IndexSlot::kSize);
    if (slot < cut) {
      EXPECT_EQ(usersIdxFile.Lookup(name.c_str()), slot) << name;
      EXPECT_EQ(buffer(), slotBytes(slot)) << name;
    } else if (HomeSlot(NameHash(name)) < cut) {
      EXPECT_EQ(usersIdxFile.Lookup(name.c_str()), 0) << name;
      EXPECT_EQ(buffer(), slotBytes(cut - 1)) << name;
    } else {
      EXPECT_EQ(usersIdxFile.Lookup(name.c_str()), 0) << name;
      EXPECT_EQ(buffer(), std::vector<uint8_t>(IndexSlot::kSize, 0xEE)) << name;
    }
  }
  EXPECT_TRUE(FatalMessages().empty());
}

// What other nodes can lock while this one looks up, inserts or renames:
// a lookup holds the table shared (other lookups go on, writers wait) and
// leaves the gate free; an insert or rename holds both exclusively.
TEST_F(UserIndexTest, LookupsShareTheTableAndWritersHoldItAlone) {
  ASSERT_EQ(usersIdxFile.Insert("abc", 8), 17939);
  struct Probe {
    int64_t offset;
    short type;
  };
  const Probe probes[] = {{0, F_RDLCK},
                          {0, F_WRLCK},
                          {IndexSlot::kGateOffset, F_RDLCK},
                          {IndexSlot::kGateOffset, F_WRLCK}};
  struct Case {
    const char* what;
    std::function<bool()> run;
    std::vector<int> refused;  // per probe: 0 granted, 1 refused
  } cases[] = {
      {"lookup", [] { return usersIdxFile.Lookup("ABC") == 17939; }, {0, 1, 0, 0}},
      {"insert", [] { return usersIdxFile.Insert("xyz", 9) != 0; }, {1, 1, 1, 1}},
      {"rename", [] { return usersIdxFile.Rename("xyz", "uvw") != 0; }, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    test::ForwardingPlatform platform;
    Open();  // through the platform, whose hooks then see the reads
    std::vector<int> seen;
    platform.onRead = [&](const std::string& path, int64_t, size_t) {
      if (!seen.empty() || path != usersPath_) return;
      for (const Probe& p : probes)
        seen.push_back(test::ProbeLock(usersPath_, p.offset, p.type));
    };
    EXPECT_TRUE(c.run()) << c.what;
    EXPECT_EQ(seen, c.refused) << c.what;
  }
  for (const Probe& p : probes)
    EXPECT_EQ(test::ProbeLock(usersPath_, p.offset, p.type), 0);
}

// Another node in the middle of a lookup: this node's lookup goes on beside
// it at once; its insert waits for the table, and gives up after one wait.
TEST_F(UserIndexCrossProcess, LookupsGoOnTogetherAndAnInsertWaitsForThem) {
  ASSERT_EQ(usersIdxFile.Insert("abc", 8), 17939);
  const std::vector<uint8_t> before = test::ReadFileBytes(usersPath_);
  test::LockHolder other(usersPath_, 0, IndexSlot::kTableBytes,
                         test::LockHolder::kOpenFileShared);
  test::ForwardingPlatform platform;
  platform.virtualTime = true;
  // A lookup that had to wait would give up and say so, not wait on.
  SetRetryPolicy(RetryPolicy{3, 20, false});
  ResetLockStatistics();
  EXPECT_EQ(Found(usersIdxFile, "ABC"), 8);
  EXPECT_EQ(platform.sleeps, 0) << "the lookup waited for the other one";
  EXPECT_EQ(usersIdxFile.Insert("xyz", 9), 0);
  EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  other.Release();
  EXPECT_EQ(test::ReadFileBytes(usersPath_), before);
}

// An insert that waits for lookups of other nodes to leave the table holds
// the gate: a lookup that starts meanwhile waits for the insert, so that
// lookups that keep starting cannot keep the table from it.
TEST_F(UserIndexCrossProcess, AnInsertWaitingForLookupsHoldsBackNewOnes) {
  // In another process with a budget of one try: 1 found, 0 not found, 2
  // could not get in.
  auto lookupElsewhere = [&](const char* name) {
    return WaitChild(ForkChild([&] {
      CloseAllStreams();  // its own open file, not this process's
      FatalMessages().clear();
      SetRetryPolicy(RetryPolicy{1, 0, false});
      usersIdxFile.OpenIndex(0);
      if (usersIdxFile.Lookup(name) != 0) return 1;
      return FatalMessages().empty() ? 0 : 2;
    }));
  };
  test::LockHolder looking(usersPath_, 0, IndexSlot::kTableBytes,
                           test::LockHolder::kOpenFileShared);
  test::ForwardingPlatform platform;
  platform.virtualTime = true;
  int meanwhile = -1;
  platform.onSleep = [&](uint32_t) {
    if (meanwhile >= 0) return;
    meanwhile = lookupElsewhere("abc");
    looking.Release();
  };
  const int32_t slot = usersIdxFile.Insert("abc", 5);
  EXPECT_EQ(slot, 17939);
  EXPECT_EQ(meanwhile, 2) << "a lookup started while the insert waited";
  EXPECT_EQ(lookupElsewhere("abc"), 1);
}

// Random inserts and renames on names crowded into 48 neighbouring home slots
// around the wrap, checked against a map of what the index must hold.
TEST_F(UserIndexTest, RandomInsertsAndRenamesMatchAModel) {
  const std::vector<std::string> pool = NamesWithHomeIn(kSlots - 20, 48, 90);
  std::map<std::string, int32_t> model;  // names as given; all differ in letters
  std::mt19937 random(12345);
  int32_t nextNumber = 1;
  for (int step = 0; step < 1500; ++step) {
    const std::string& name = pool[random() % pool.size()];
    const bool present = model.count(name) != 0;
    if (random() % 3 == 0 || model.size() < 5) {
      if (present) continue;
      ASSERT_NE(usersIdxFile.Insert(name.c_str(), nextNumber), 0);
      model[name] = nextNumber++;
    } else {
      auto old = model.begin();
      std::advance(old, long(random() % model.size()));
      if (present && name != old->first) {
        // Renaming to a name already present would store it twice.
        continue;
      }
      const std::string oldName = old->first;
      const int32_t number = old->second;
      std::string newName = name;
      if (name == oldName) {
        for (char& ch : newName) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      }
      const int32_t slot = usersIdxFile.Rename(oldName.c_str(), newName.c_str());
      ASSERT_NE(slot, 0) << step;
      EXPECT_EQ(GetU16(usersIdxFile.record, IndexSlot::userNumber), number);
      model.erase(oldName);
      if (name == oldName) {
        model[name] = number;  // the model keeps names as in the pool
      } else {
        model[newName] = number;
      }
      ASSERT_EQ(usersIdxFile.Rename("never stored", "x"), 0);
    }
    if (step % 50 == 0 || step == 1499) {
      for (const std::string& p : pool) {
        const auto it = model.find(p);
        ASSERT_EQ(Found(usersIdxFile, p), it == model.end() ? -1 : it->second)
            << "step " << step << " name " << p;
      }
    }
  }
  EXPECT_TRUE(FatalMessages().empty());
}

TEST_F(UserIndexTest, FindUserNumberPrefersTheNameIndex) {
  usersIdxFile.Insert("Both", 11);
  aliasIdxFile.Insert("BOTH", 22);
  aliasIdxFile.Insert("Alias Only", 33);
  usersIdxFile.Insert("Damaged", 0);
  usersIdxFile.Insert("Minus", 65535);
  EXPECT_EQ(FindUserNumber("both"), 11);
  EXPECT_EQ(FindUserNumber("alias only"), 33);
  EXPECT_EQ(FindUserNumber("neither"), -1);
  EXPECT_EQ(FindUserNumber("damaged"), 0);
  EXPECT_EQ(FindUserNumber("minus"), -1);
  usersIdxFile.Close();
  EXPECT_EQ(FindUserNumber("both"), 22);
  aliasIdxFile.Close();
  EXPECT_EQ(FindUserNumber("both"), -1);
}

// Nodes inserting at once: they start together, and at each step every node
// inserts a name with the same home slot as the others' (a fresh home each
// step), pausing after each unlock, so they all race for one empty slot. Each
// name must get its own slot, because each insert holds the table from its
// probe to its write.
TEST_F(UserIndexCrossProcess, NodesInsertingAtOnceNeverShareASlot) {
  constexpr int kNodes = 4;
  constexpr int kSteps = 40;
  std::vector<int32_t> homes;
  for (int step = 0; step < kSteps; ++step) homes.push_back(1000 + step * 10);
  std::map<int32_t, std::vector<std::string>> byHome = NamesByHome(homes, kNodes);
  std::vector<std::vector<std::string>> names;  // [step][node]
  for (int32_t home : homes) names.push_back(byHome[home]);
  const std::string system = dir_ / "system";
  CloseAllStreams();
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<int> pids;
  for (int node = 0; node < kNodes; ++node) {
    pids.push_back(ForkChild([&, node] {
      ::close(start[1]);
      // A pause after each unlock gives the other nodes time to come between
      // a probe's last read and its write, should they be locked one by one.
      test::ForwardingPlatform slow;
      slow.afterUnlock = [](const std::string&, int64_t, int64_t) { ::usleep(300); };
      SetSystemDir(system.c_str());
      DetectShare();
      SetRetryPolicy(RetryPolicy{5000, 1});
      usersIdxFile.OpenIndex(0);
      char go;
      if (::read(start[0], &go, 1) != 0) return 2;  // all start when it closes
      for (int step = 0; step < kSteps; ++step) {
        const std::string& name = names[size_t(step)][size_t(node)];
        if (usersIdxFile.Insert(name.c_str(), step * kNodes + node + 1) == 0) return 1;
      }
      usersIdxFile.Close();
      return 0;
    }));
  }
  ::close(start[0]);
  ::close(start[1]);
  for (int pid : pids) EXPECT_EQ(WaitChild(pid), 0);
  Open();
  for (int step = 0; step < kSteps; ++step) {
    for (int node = 0; node < kNodes; ++node) {
      ASSERT_EQ(Found(usersIdxFile, names[size_t(step)][size_t(node)]),
                step * kNodes + node + 1)
          << "step " << step << " node " << node;
    }
  }
}

}  // namespace
}  // namespace kovra
