// Rename returns the slot that holds the new name when it is done, also when
// the repair of the old name's run moves the new name back towards its home
// (found by the index fuzzer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kovra/installation.h"
#include "support.h"

namespace kovra {
namespace {

// A name of four capitals with the hash of `like`.
std::string NameWithHashOf(const std::string& like) {
  std::string name = "AAAA";
  for (int i = 0; i < 26 * 26 * 26 * 26; ++i) {
    for (int k = 0, v = i; k < 4; ++k, v /= 26) name[size_t(k)] = char('A' + v % 26);
    if (NameHash(name) == NameHash(like)) return name;
  }
  return "";
}

class IndexRenameResult : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    std::filesystem::create_directories(dir_ / "system/MWORK");
    ASSERT_TRUE(SetSystemDir((dir_ / "system").c_str()));
    const std::string path = dir_ / "system/MWORK/USERS.IDX";
    { std::ofstream create(path, std::ios::binary); }
    std::filesystem::resize_file(path, uint64_t(IndexSlot::kTableBytes));
    usersIdxFile.OpenIndex(0);
  }
};

TEST_F(IndexRenameResult, TheSlotReturnedHoldsTheNewNameAfterTheRunIsRepaired) {
  // Old name at its home H, a name with the same home at H + 1, and a new
  // name whose home is H + 1: it lands at H + 2, then moves back to H + 1
  // when the run after the emptied old slot is repaired.
  const std::string old = "AA";
  const std::string sameHome = NameWithHashOf(old);
  const std::string renamed = "AB";
  ASSERT_FALSE(sameHome.empty());
  const int32_t home = HomeSlot(NameHash(old));
  ASSERT_EQ(HomeSlot(NameHash(renamed)), home + 1);
  for (const auto& [name, number] : {std::pair{old, 1}, std::pair{sameHome, 2}}) {
    ASSERT_NE(usersIdxFile.Insert(name.c_str(), number), 0) << name;
  }
  const int32_t slot = usersIdxFile.Rename(old.c_str(), renamed.c_str());
  EXPECT_EQ(slot, home + 1);
  EXPECT_EQ(usersIdxFile.Lookup(renamed.c_str()), slot);
  EXPECT_EQ(GetU16(usersIdxFile.record, IndexSlot::userNumber), 1);
  EXPECT_EQ(usersIdxFile.Lookup(sameHome.c_str()), home);
  EXPECT_EQ(usersIdxFile.Lookup(old.c_str()), 0);
  EXPECT_TRUE(test::FatalMessages().empty());
}

}  // namespace
}  // namespace kovra
