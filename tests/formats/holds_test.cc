// Every read-modify-write that other nodes must not come between keeps its
// range locked from the read to the write. The test kit logs each lock,
// unlock, read and write on the files, so a hold that is missing shows as an
// unlock between the read and the write, on every run.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "support.h"

namespace kovra {
namespace {

class Holds : public test::LibraryTest {
 protected:
  void SetUp() override {
    test::LibraryTest::SetUp();
    test::MakeInstallation(dir_ / "bbs", 3, 4,
                           {"--user", "Ann", "--alias", "Annie", "--user", "Bob"});
    ASSERT_TRUE(SetSystemDir((dir_ / "bbs/system").c_str()));
    ASSERT_TRUE(SetNodeDir((dir_ / "bbs/node1").c_str()));
    OpenSystemFiles();
    ASSERT_TRUE(test::FatalMessages().empty());
  }
  // In place before the files are opened, so that it sees every call on them.
  test::ForwardingPlatform platform_;
};

// Run once more with classic locks, as every CrossProcess suite is.
using HoldsCrossProcess = Holds;

TEST_F(HoldsCrossProcess, EveryReadModifyWriteHoldsItsRangeFromTheReadToTheWrite) {
  struct Case {
    const char* what;
    std::function<void()> operation;
    const char* file;  // the end of the file's host path
    int64_t offset;    // a byte of the range that must stay held
  } cases[] = {
      {"node numbering",
       [&] {
         ASSERT_TRUE(SetNodeDir((dir_ / "bbs/node4").c_str()));
         std::filesystem::create_directory(dir_ / "bbs/node4");
         nodeFile.CreateDefault();
       },
       "system/SYSDAT1.DAT", 0},
      {"the command's level change",
       [&] {
         ASSERT_TRUE(SetNodeDir((dir_ / "bbs/node1").c_str()));
         nodeFile.Update([](NodeFile& node) {
           node.SetSecurityLevel(77);
           return true;
         });
       },
       "node1/NODE.DAT", 0},
      {"a user counter", [] { RaiseUserCounters("Annie", "Bob", 2); }, "MWORK/USERS.DAT",
       0},
      {"a conference counter", [] { AddConferenceCounter("Bob", 3, 5); },
       "MWORK/USERS.SPM", (2 - 1) * 4 * 13 + (3 - 1) * 13},
      {"a queue put",
       [] {
         whosonFile.OpenDefault();
         whosonFile.QueuePutChar(2, 'x');
       },
       "MWORK/WHOSON.DAT", 4096},
      {"a queue take",
       [] {
         whosonFile.OpenDefault();
         whosonFile.QueueGetChar(2);
       },
       "MWORK/WHOSON.DAT", 4096},
      {"an index insert", [] { usersIdxFile.Insert("Cy", 3); }, "MWORK/USERS.IDX",
       (HomeSlot(NameHash("Cy")) - 1) * 65},
      {"an index rename", [] { aliasIdxFile.Rename("Annie", "Nan"); }, "MWORK/ALIAS.IDX",
       (HomeSlot(NameHash("Nan")) - 1) * 65},
  };
  for (const Case& c : cases) {
    test::ForwardingPlatform& platform = platform_;
    platform.log.clear();
    platform.logging = true;
    c.operation();
    EXPECT_FALSE(platform.EventsOn(c.file).empty()) << c.what << ": nothing logged";
    EXPECT_FALSE(platform.UnlockedBetweenReadAndWrite(c.file, c.offset))
        << c.what << ": the range was given back between its read and its write";
    // And the range is given back once the operation is over.
    const std::vector<test::FileEvent> events = platform.EventsOn(c.file);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, test::FileEvent::kUnlock) << c.what;
  }
  EXPECT_TRUE(test::FatalMessages().empty());
  EXPECT_EQ(FindUserNumber("Nan"), 1);
  EXPECT_EQ(FindUserNumber("Cy"), 3);
}

}  // namespace
}  // namespace kovra
