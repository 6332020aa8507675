// The installation maker's users and the counters tool, run as programs;
// the counter steps by user number that the tool builds on; and the maker's
// checks before it makes anything and its undo of a failure part way, run
// in-process (tools/mkinstall.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/formats/user_index.h"
#include "kovra/formats/users.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"
#include "tool_cli.h"
#include "tools/mkinstall.h"

namespace kovra {
namespace {

using test::LibraryTest;
using test::MakeInstallation;
using test::ReadFileBytes;
using test::RunProgram;

// Runs the programs on an installation below the test's directory and then looks at the result
// from this process. Nothing is made at Root() in advance, so a test can also check that a refused
// run left no directory there.
class UsersToolsTest : public LibraryTest {
 protected:
  std::string Root() const { return dir_ / "bbs"; }
  std::string Mwork(const std::string& name) const {
    return Root() + "/system/MWORK/" + name;
  }

  // Points the global file objects at the installation, which must have been made by then.
  // MconfCount is not set here; a test that addresses matrix records in this process sets it
  // itself.
  void OpenInstallation() {
    ASSERT_TRUE(SetSystemDir((Root() + "/system").c_str()));
    usersFile.OpenDefault();
    usersSpmFile.OpenDefault();
    usersIdxFile.OpenIndex(0);
    aliasIdxFile.OpenIndex(1);
  }
};

// Users are numbered in the order of their --user options, and an --alias belongs to the user
// before it. Sixty characters is the longest name taken, and names are found whatever their case.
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
  // The index itself answers 0 for a name it lacks, where FindUserNumber answers -1.
  EXPECT_EQ(usersIdxFile.Lookup("Annie"), 0);  // aliases only in the alias index
  EXPECT_EQ(usersFile.Count(), 3);
  // Three users by three conferences.
  EXPECT_EQ(usersSpmFile.Count(), 9);
  EXPECT_EQ(std::filesystem::file_size(Mwork("USERS.IDX")),
            uint64_t(IndexSlot::kTableBytes));
  for (uint8_t b : ReadFileBytes(Mwork("USERS.SPM"))) ASSERT_EQ(b, 0);
}

TEST_F(UsersToolsTest, InstallationMakerRefusesUsersThatCannotBeFound) {
  // In order: a name repeated in another case, an alias that is another user's name, a name of 61
  // characters, an empty name, an alias without a user, and two aliases for one user.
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
    EXPECT_EQ(r.exitCode, cli::kExitUsage) << extra[1];  // a wrong command line
    // The refusal comes before any directory is made.
    EXPECT_FALSE(test::PathExists(Root())) << extra[1];
  }
}

// The steps share one installation, so their order matters. Bob's counter of 1 from the first step
// is what -5 takes to 0, and the 32767 from add-all is what the later raise cannot exceed.
// Conference 4 of 3 and an unknown name are failures, while 40000, too large for a 16-bit amount,
// and a missing argument are usage errors.
TEST_F(UsersToolsTest, CountersToolRaisesAddsAndShows) {
  MakeInstallation(Root(), 1, 3, {"--user", "Ann", "--alias", "Annie", "--user", "Bob"});
  const std::string node = Root() + "/node1";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  } steps[] = {
      {{"raise", "annie", "BOB", "2"},
       cli::kExitSuccess,
       "user 1 counter: 1\nuser 2 conference 2: 1\n"},
      {{"add", "bob", "2", "-5"}, cli::kExitSuccess, "user 2 conference 2: 0\n"},
      {{"add-all", "3", "32767"},
       cli::kExitSuccess,
       "user 1 conference 3: 32767\nuser 2 conference 3: 32767\n"},
      {{"raise", "Ann", "Ann", "3"},
       cli::kExitSuccess,
       "user 1 counter: 2\nuser 1 conference 3: 32767\n"},
      {{"show", "ann"},
       cli::kExitSuccess,
       "user 1 counter: 2\nuser 1 conference 1: 0\nuser 1 conference 2: 0\n"
       "user 1 conference 3: 32767\n"},
      {{"add", "Carl", "1", "1"}, cli::kExitFailure, ""},
      {{"add", "Ann", "4", "1"}, cli::kExitFailure, ""},
      {{"add", "Ann", "1", "40000"}, cli::kExitUsage, ""},
      {{"raise", "Ann", "Carl", "1"}, cli::kExitFailure, ""},
      {{"add", "Ann"}, cli::kExitUsage, ""},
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
  // Two raises of Ann succeeded. The one that paired her with the unknown Carl must not have
  // counted, unlike RaiseUserCounters, which would still do her half.
  EXPECT_EQ(GetU32(usersFile.record, UserRecord::userCounter), 2u);
}

// The steps by user number tell what they did; on kChanged the buffer holds
// the record as written.
TEST_F(UsersToolsTest, CounterStepsByNumberTellWhatTheyDid) {
  MakeInstallation(Root(), 1, 3, {"--user", "Ann", "--user", "Bob"});
  OpenInstallation();
  // The matrix steps find their record by this row width: user 2, conference 3 is record 6, the
  // last one.
  MconfCount = 3;
  const UserFiles files = InstalledUserFiles();
  EXPECT_EQ(RaiseUserCounterOf(files, 1), CounterStep::kChanged);
  EXPECT_EQ(GetU32(usersFile.record, UserRecord::userCounter), 1u);
  EXPECT_EQ(AddConferenceCounterOf(files, 2, 3, 9), CounterStep::kChanged);
  EXPECT_EQ(RaiseConferenceCounterOf(files, 2, 3), CounterStep::kChanged);
  EXPECT_EQ(GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter), 10);
  // 10 - 32768 is held at 0, and that still counts as a change.
  EXPECT_EQ(AddConferenceCounterOf(files, 2, 3, -32768), CounterStep::kChanged);
  EXPECT_EQ(GetI16(usersSpmFile.record, UserConferenceRecord::conferenceCounter), 0);

  // Taken after the successful steps, so that the comparisons at the end cover only the calls that
  // must change nothing.
  const std::vector<uint8_t> users = ReadFileBytes(Mwork("USERS.DAT"));
  const std::vector<uint8_t> spm = ReadFileBytes(Mwork("USERS.SPM"));
  // Nothing to change: numbers out of range, records beyond the files.
  EXPECT_EQ(RaiseUserCounterOf(files, 0), CounterStep::kNothing);
  EXPECT_EQ(RaiseUserCounterOf(files, 3), CounterStep::kNothing);
  // The range check matters here: conference 4 of user 1 would compute to record 4, which exists
  // and is user 2's conference 1.
  EXPECT_EQ(RaiseConferenceCounterOf(files, 1, 4), CounterStep::kNothing);
  EXPECT_EQ(AddConferenceCounterOf(files, 3, 1, 1), CounterStep::kNothing);
  // Not done: a record kept past a bounded wait.
  SetRetryPolicy(RetryPolicy{2, 10, false});
  {
    // Bytes 0 to 12 are record 1, the counter of user 1 in conference 1. The lock goes when the
    // block ends.
    test::LockHolder holder(Mwork("USERS.SPM"), 0, 13);
    EXPECT_EQ(AddConferenceCounterOf(files, 1, 1, 1), CounterStep::kNotDone);
  }
  // Exactly one message: the steps that found nothing to change reported none, and only the lock
  // that could not be had did.
  ASSERT_EQ(test::FatalMessages().size(), 1u);
  EXPECT_EQ(test::FatalMessages()[0].rfind("Unable to lock record 1 of ", 0), 0u);
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.DAT")), users);
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.SPM")), spm);
}

// A path the library could not use is found before anything is made, and
// the message is the maker's own.
TEST_F(UsersToolsTest, InstallationMakerChecksItsPathsBeforeMakingAnything) {
  // DIR of 56 characters: DIR/system\MWORK\NETWORK.DAT has 81.
  const std::string base = dir_.path() + "/";
  // The padding brings the path to 56 characters: 7 for "/system", 1 for the backslash, 17 for
  // "MWORK\NETWORK.DAT" make 81. The test directory's own path has to be shorter than 56 for this
  // to work.
  const std::string root = base + std::string(56 - base.size(), 'd');
  // The pass without the directory must come first, since the second one creates it and leaves it
  // there.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "DIR there already" : "no DIR");
    if (existed) {
      std::filesystem::create_directory(root);
      test::WriteFileBytes(root + "/keep", {1});
    }
    const test::ProcessResult r = RunProgram({KOVRA_MKINSTALL, root});
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "kovra-mkinstall: " + root +
                  "/system: too long for an installation: the library's path of "
                  "MWORK\\NETWORK.DAT in it would have 81 characters, and its paths "
                  "have at most 80\n");
    EXPECT_EQ(test::PathExists(root), existed);
    if (existed) {
      // Only the "keep" file is in it, so the check neither added to the directory nor emptied it.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root),
                              std::filesystem::directory_iterator()),
                1);
    }
  }
  // One character less, and it is made.
  const std::string shorter = root.substr(0, root.size() - 1);
  const test::ProcessResult made = RunProgram({KOVRA_MKINSTALL, "-q", shorter});
  EXPECT_EQ(made.exitCode, cli::kExitSuccess) << made.err;
  EXPECT_TRUE(test::PathExists(shorter + "/system/MWORK/NETWORK.DAT"));
}

// A failure part way removes what was made and nothing else, so the same
// directory takes a new installation at once.
TEST_F(UsersToolsTest, InstallationMakerRemovesWhatItMadeWhenItFailsPartWay) {
  std::filesystem::create_directory(Root());
  // Stands for something the user had there before; the undo must leave it alone.
  test::WriteFileBytes(Root() + "/keep", {1});
  tools::InstallationSpec spec;
  spec.dir = Root();
  spec.users = {{"Ann", "A"}, {"Bob", ""}};
  std::string stored;
  int writes = 0;
  {
    // A whole run, counting its writes.
    test::ForwardingPlatform platform;
    // The fault is set for a write far beyond the last one, so it does not strike and the platform
    // merely counts the writes.
    platform.writeFault = test::Fault::Once(1 << 30, Status::NoSpace("full"));
    ASSERT_TRUE(tools::CreateInstallation(spec, &stored).ok());
    writes = platform.writeFault.seen;
    // Clears away the successful run, leaving only "keep", so that the failing runs start from the
    // same state.
    std::filesystem::remove_all(Root() + "/system");
    std::filesystem::remove_all(Root() + "/node1");
    std::filesystem::remove_all(Root() + "/node2");
  }
  // With more than ten writes, the first, middle and last positions tried below are three
  // different ones.
  ASSERT_GT(writes, 10);
  // The first write fails with hardly anything made, the last with nearly everything there to be
  // undone. Each round also relies on the one before having cleaned up.
  for (const int nth : {1, writes / 2, writes}) {
    SCOPED_TRACE("write " + std::to_string(nth) + " of " + std::to_string(writes));
    {
      test::ForwardingPlatform platform;
      platform.writeFault =
          test::Fault::Always(Status::NoSpace("write: No space left on device"), nth);
      const Status s = tools::CreateInstallation(spec, &stored);
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.message().find("; nothing made was left behind"), std::string::npos)
          << s.message();
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(Root())) {
      left.push_back(e.path().filename().string());
    }
    // One leftover directory would make this list longer.
    EXPECT_EQ(left, std::vector<std::string>{"keep"});
  }
  // The faulty platform is gone with its block, so this run writes normally, in the very directory
  // where three runs failed.
  ASSERT_TRUE(tools::CreateInstallation(spec, &stored).ok());
  // The system directory is reported with a backslash at its end, although the rest of the path
  // has forward slashes.
  EXPECT_EQ(stored, Root() + "/system\\");
  OpenInstallation();
  EXPECT_EQ(FindUserNumber("a"), 1);
  EXPECT_EQ(FindUserNumber("BOB"), 2);
  EXPECT_TRUE(test::PathExists(Root() + "/node2/NWORK/DOORS.TMP"));

  // And a second one there is refused, with nothing touched.
  const std::vector<uint8_t> index = ReadFileBytes(Mwork("USERS.IDX"));
  const Status again = tools::CreateInstallation(spec, &stored);
  EXPECT_EQ(again.message(), Root() + ": holds an installation already");
  EXPECT_EQ(ReadFileBytes(Mwork("USERS.IDX")), index);
}

}  // namespace
}  // namespace kovra
