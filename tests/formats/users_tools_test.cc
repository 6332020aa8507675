// The installation maker's users and the counters tool, run as programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/user_index.h"
#include "formats/users.h"
#include "installation.h"
#include "support.h"

namespace kovra {
namespace {

using test::LibraryTest;
using test::MakeInstallation;
using test::ReadFileBytes;
using test::RunProgram;

class UsersToolsTest : public LibraryTest {
 protected:
  std::string Root() const { return dir_ / "bbs"; }
  std::string Mwork(const std::string& name) const {
    return Root() + "/system/MWORK/" + name;
  }

  void OpenInstallation() {
    ASSERT_TRUE(SetSystemDir((Root() + "/system").c_str()));
    usersFile.OpenDefault();
    usersSpmFile.OpenDefault();
    usersIdxFile.OpenIndex(0);
    aliasIdxFile.OpenIndex(1);
  }
};

TEST_F(UsersToolsTest, InstallationMakerAddsUsersWithAliasesAndRows) {
  MakeInstallation(Root(), 1, 3,
                   {"--user", "Ann Smith", "--alias", "Annie", "--user", "Bob", "--user",
                    std::string(60, 'L'), "--alias", "\xC3\xA9l\xC3\xA9"});
  OpenInstallation();
  EXPECT_EQ(FindUserNumber("ANN SMITH"), 1);
  EXPECT_EQ(FindUserNumber("annie"), 1);
  EXPECT_EQ(FindUserNumber("bob"), 2);
  EXPECT_EQ(FindUserNumber(std::string(60, 'l').c_str()), 3);
  EXPECT_EQ(FindUserNumber("\x82L\x82"), 3);  // "é" is 0x82 in code page 437
  EXPECT_EQ(FindUserNumber("Nobody"), -1);
  EXPECT_EQ(usersIdxFile.Lookup("Annie"), 0);  // aliases only in the alias index
  EXPECT_EQ(usersFile.Count(), 3);
  EXPECT_EQ(usersSpmFile.Count(), 9);
  EXPECT_EQ(std::filesystem::file_size(Mwork("USERS.IDX")),
            uint64_t(IndexSlot::kTableBytes));
  for (uint8_t b : ReadFileBytes(Mwork("USERS.SPM"))) ASSERT_EQ(b, 0);
}

TEST_F(UsersToolsTest, InstallationMakerRefusesUsersThatCannotBeFound) {
  const std::vector<std::vector<std::string>> cases = {
      {"--user", "Ann", "--user", "ANN"},
      {"--user", "Ann", "--user", "Bob", "--alias", "ann"},
      {"--user", std::string(61, 'L')},
      {"--user", ""},
      {"--alias", "Lonely"},
      {"--user", "Ann", "--alias", "A1", "--alias", "A2"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> argv = {KOVRA_MKINSTALL, Root()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const test::ProcessResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, 2) << extra[1];  // a wrong command line
    EXPECT_FALSE(test::PathExists(Root())) << extra[1];
  }
}

TEST_F(UsersToolsTest, CountersToolRaisesAddsAndShows) {
  MakeInstallation(Root(), 1, 3, {"--user", "Ann", "--alias", "Annie", "--user", "Bob"});
  const std::string node = Root() + "/node1";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  } steps[] = {
      {{"raise", "annie", "BOB", "2"}, 0, "user 1 counter: 1\nuser 2 conference 2: 1\n"},
      {{"add", "bob", "2", "-5"}, 0, "user 2 conference 2: 0\n"},
      {{"add-all", "3", "32767"},
       0,
       "user 1 conference 3: 32767\nuser 2 conference 3: 32767\n"},
      {{"raise", "Ann", "Ann", "3"},
       0,
       "user 1 counter: 2\nuser 1 conference 3: 32767\n"},
      {{"show", "ann"},
       0,
       "user 1 counter: 2\nuser 1 conference 1: 0\nuser 1 conference 2: 0\n"
       "user 1 conference 3: 32767\n"},
      {{"add", "Carl", "1", "1"}, 1, ""},
      {{"add", "Ann", "4", "1"}, 1, ""},
      {{"add", "Ann", "1", "40000"}, 2, ""},
      {{"raise", "Ann", "Carl", "1"}, 1, ""},
      {{"add", "Ann"}, 2, ""},
  };
  for (const Step& step : steps) {
    std::vector<std::string> argv = {KOVRA_COUNTERS, node};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    const test::ProcessResult r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, step.exitCode) << step.args[0] << " " << r.err;
    EXPECT_EQ(r.out, step.out) << step.args[0];
  }
  OpenInstallation();
  usersFile.Read(1);
  EXPECT_EQ(GetU32(usersFile.record, UserRecord::userCounter), 2u);
}

}  // namespace
}  // namespace kovra
