// The command-line convention of the tools beside the command, run as
// programs in a working directory of their own: help and version, usage
// errors, option values in both forms, and paths as typed. Then
// kovra-counters when another program keeps a record past the wait, when the
// files may only be read, and with names typed in UTF-8, as a program and its
// logic (tools/counters.h) in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "kit/read_only_platform.h"
#include "kit/lock_holder.h"
#include "kovra/version.h"
#include "support.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/counters.h"
#include "tools/kept_fatal.h"
#include "tools/progress.h"
#include "kovra/core/fatal.h"

namespace kovra {
namespace {

using test::ProcessResult;

// A tool as the tests know it: the name that must open its messages and usage text, and the path
// of the built program, which the build passes in as a macro.
struct Tool {
  const char* name;
  const char* path;
};
// The tests pick tools by position, such as kTools[1] for kovra-counters, so the order is part of
// their meaning. A tool inserted in the middle would shift the cases after it onto the wrong
// programs; add new ones at the end.
const Tool kTools[] = {
    {"kovra-mkinstall", KOVRA_MKINSTALL}, {"kovra-counters", KOVRA_COUNTERS},
    {"kovra-dump", KOVRA_DUMP},           {"kovra-check", KOVRA_CHECK},
    {"kovra-locks", KOVRA_LOCKS},         {"kovra-backup", KOVRA_BACKUP},
    {"kovra-set", KOVRA_SET},             {"kovra-restore", KOVRA_RESTORE}};

// Each test gets a temporary directory of its own and runs the tools as child processes inside it.
// Relative paths such as "bbs" therefore resolve there, and an empty directory afterwards shows
// that a tool made nothing.
class ToolsCli : public ::testing::Test {
 protected:
  // Runs program with args in the test's directory.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args) {
    // With sh -c the first word after the script becomes $0 and the rest become "$@". So $0 is the
    // directory, and "$@" is the program with its arguments, which need no quoting even when they
    // are empty or hold spaces. exec puts the program in the shell's place, so the exit code is
    // its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                     dir_.path(), program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv);
  }
  // Names of what lies directly in the test's directory, without going into subdirectories. They
  // are sorted because directory_iterator promises no order.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The system directory that node 1 of the installation in root names.
  std::string StoredSystemDir(const std::string& root) const {
    // The directory is text at the very start of SYSDAT2.DAT, ended by a zero byte. The conversion
    // stops at that byte, so the file must exist and hold one.
    const std::vector<uint8_t> record =
        test::ReadFileBytes(dir_ / (root + "/node1/SYSDAT2.DAT"));
    return std::string(reinterpret_cast<const char*>(record.data()));
  }

  test::TempDir dir_;
};

TEST_F(ToolsCli, HelpAndVersionPrintToStandardOutputAndChangeNothing) {
  struct Case {
    const Tool& tool;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {kTools[0], {"--help"}},
      {kTools[0], {"-h"}},
      {kTools[0], {"--he"}},
      {kTools[0], {"bbs", "--help"}},
      {kTools[0], {"--version"}},
      {kTools[1], {"--help"}},
      {kTools[1], {"-h"}},
      {kTools[1], {"--version"}},
      {kTools[1], {"-h", "node1", "show", "Ann"}},
      {kTools[2], {"--help"}},
      {kTools[2], {"--version"}},
      {kTools[3], {"--help"}},
      {kTools[3], {"node1", "--repair", "-h"}},
      {kTools[3], {"--version"}},
      {kTools[4], {"--help"}},
      {kTools[4], {"--version"}},
      {kTools[5], {"--help"}},
      {kTools[5], {"node1", "copy", "--version"}},
      {kTools[6], {"node1", "NODE.DAT", "1", "--help"}},
      {kTools[6], {"--version"}},
      {kTools[7], {"--help"}},
      {kTools[7], {"backup", "node1", "--version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool.name) + " " + c.args[0]);
    const ProcessResult r = Run(c.tool.path, c.args);
    EXPECT_EQ(r.exitCode, cli::kExitSuccess);
    EXPECT_EQ(r.err, "");
    if (std::find(c.args.begin(), c.args.end(), "--version") != c.args.end()) {
      EXPECT_EQ(r.out, std::string(c.tool.name) + " (kovra) " KOVRA_VERSION_STRING "\n");
    } else {
      EXPECT_EQ(r.out.rfind(std::string("Usage: ") + c.tool.name + " ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find("KOVRA_WAIT_SECONDS"), std::string::npos);
      EXPECT_NE(r.out.find("KOVRA_DRIVE_X"), std::string::npos);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

TEST_F(ToolsCli, WrongCommandLinesExitTwoWithOneLineAndChangeNothing) {
  struct Case {
    const Tool& tool;
    std::vector<std::string> args;
    std::string reason;  // the line on standard error holds this
  };
  const Tool& make = kTools[0];
  const Tool& counters = kTools[1];
  const Case cases[] = {
      {make, {"--bogus", "bbs"}, "unknown option --bogus"},
      {make, {"-z", "bbs"}, "unknown option -z"},
      {make, {"bbs", "--nodes"}, "option --nodes needs a value"},
      {make, {"--quiet=yes", "bbs"}, "option --quiet takes no value"},
      {make, {"--nodes=0", "bbs"}, "--nodes takes 1 to 9999"},
      {make, {"--nodes", "3x", "bbs"}, "--nodes takes 1 to 9999"},
      {make, {"--conferences=", "bbs"}, "--conferences takes 0 to 9999"},
      {make, {}, "DIR is missing"},
      {make, {"bbs", "more"}, "one DIR only"},
      {make, {"--alias", "A", "bbs"}, "--alias follows a --user"},
      {counters, {"--bogus", "node1", "show", "Ann"}, "unknown option --bogus"},
      {counters, {"node1"}, "PathToNode and a command"},
      {counters, {"node1", "lower", "Ann"}, "unknown command \"lower\""},
      {counters, {"node1", "show"}, "show takes 1 operand, not 0"},
      {counters, {"node1", "add", "Ann", "one", "5"}, "conference \"one\""},
      {counters, {"node1", "add-all", "1", "-32769"}, "amount \"-32769\""},
      {kTools[2], {}, "FILE is missing"},
      {kTools[2], {"--records", "0", "F"}, "--records takes N or N-M"},
      {kTools[2], {"--records=5-3", "F"}, "--records takes N or N-M"},
      {kTools[2], {"--records=2-x", "F"}, "--records takes N or N-M"},
      {kTools[2],
       {"--format=dbf", "F"},
       "unknown format \"dbf\"; the formats are sysdat1,"},
      {kTools[3], {}, "PathToNode is missing"},
      {kTools[3], {"node1", "node2"}, "one PathToNode only: node2"},
      {kTools[3], {"--fix", "node1"}, "unknown option --fix"},
      {kTools[3], {"--repair=yes", "node1"}, "option --repair takes no value"},
      {kTools[4], {"--node", "node1"}, "PathToNode is missing"},
      {kTools[4], {"node1", "--node"}, "option --node needs a value"},
      {kTools[5], {"node1"}, "DEST is missing"},
      {kTools[5], {"node1", "a", "b"}, "one DEST only: b"},
      {kTools[5], {"node1", ""}, "DEST is empty"},
      {kTools[6], {"node1", "NODE.DAT"}, "RECORD is missing"},
      {kTools[6], {"--from", "f", "node1", "NODE.DAT", "1", "a=1"}, "not both"},
      {kTools[7], {"backup"}, "PathToNode is missing"},
      {kTools[7], {"--undo=", "backup", "node1"}, "--undo needs a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool.name) + " " + (c.args.empty() ? "" : c.args[0]) +
                 " " + c.reason);
    const ProcessResult r = Run(c.tool.path, c.args);
    EXPECT_EQ(r.exitCode, cli::kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(std::string(c.tool.name) + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{});
  }
}

TEST_F(ToolsCli, OptionValuesMayFollowAnEqualsSignOrComeNext) {
  struct Case {
    std::string root;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"a", {"a", "--nodes=3", "--conferences=1"}},
      {"b", {"--nodes", "3", "b", "--conferences", "1"}},
      {"c", {"--nod=3", "--conf", "1", "c"}},  // unique prefixes
  };
  for (const Case& c : cases) {
    const ProcessResult r = Run(KOVRA_MKINSTALL, c.args);
    ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
    EXPECT_TRUE(test::PathExists(dir_ / (c.root + "/node3/NODE.DAT"))) << c.root;
    EXPECT_FALSE(test::PathExists(dir_ / (c.root + "/node4"))) << c.root;
    // One conference: one 1024-byte record.
    EXPECT_EQ(test::ReadFileBytes(dir_ / (c.root + "/system/MWORK/MCONF.DAT")).size(),
              1024u)
        << c.root;
  }
}

TEST_F(ToolsCli, RelativeDirectoryIsStoredAbsoluteAndShownAsTyped) {
  const ProcessResult made = Run(KOVRA_MKINSTALL, {"./bbs/", "--user", "Ann"});
  ASSERT_EQ(made.exitCode, cli::kExitSuccess) << made.err;
  EXPECT_EQ(
      made.out.rfind("Installation made in ./bbs/: nodes ./bbs/node1 to ./bbs/node2,", 0),
      0u)
      << made.out;
  EXPECT_EQ(StoredSystemDir("bbs"), dir_.path() + "/bbs/system\\");

  // The installation works from another working directory.
  const ProcessResult show =
      test::RunProgram({"/bin/sh", "-c", "cd / && exec \"$@\"", "sh", KOVRA_COUNTERS,
                        dir_ / "bbs/node1", "show", "ann"});
  EXPECT_EQ(show.exitCode, cli::kExitSuccess) << show.err;
  EXPECT_EQ(show.out.rfind("user 1 counter: 0\n", 0), 0u) << show.out;

  const ProcessResult again = Run(KOVRA_MKINSTALL, {"bbs"});
  EXPECT_EQ(again.exitCode, cli::kExitFailure);
  EXPECT_EQ(again.err, "kovra-mkinstall: bbs: holds an installation already\n");
}

// The summary counts as it should: one node is no range, one user no plural.
TEST_F(ToolsCli, TheInstallationMakerSummaryCountsRight) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"one", "--nodes", "1", "--user", "Ann"},
       "Installation made in one: node one/node1, 1 user;"},
      {{"two", "--nodes", "2"}, "Installation made in two: nodes two/node1 to two/node2, 0 users;"},
      {{"many", "--nodes", "3", "--user", "Ann", "--user", "Bob"},
       "Installation made in many: nodes many/node1 to many/node3, 2 users;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const ProcessResult made = Run(KOVRA_MKINSTALL, c.args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.out.rfind(c.says, 0), 0u) << made.out;
  }
}

TEST_F(ToolsCli, FailuresNameTheFileAsTyped) {
  const ProcessResult made = Run(KOVRA_MKINSTALL, {"bbs", "--quiet", "--user", "Ann"});
  ASSERT_EQ(made.exitCode, cli::kExitSuccess) << made.err;
  EXPECT_EQ(made.out, "");
  const ProcessResult r = Run(KOVRA_COUNTERS, {"bbs", "show", "Ann"});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_EQ(r.err.rfind("kovra-counters: bbs/SYSDAT2.DAT: ", 0), 0u) << r.err;
  // A node named with --node that belongs to another installation.
  ASSERT_EQ(Run(KOVRA_MKINSTALL, {"other", "--quiet"}).exitCode, cli::kExitSuccess);
  const ProcessResult foreign = Run(KOVRA_CHECK, {"bbs/node1", "--node", "other/node1"});
  EXPECT_EQ(foreign.exitCode, cli::kExitFailure);  // kovra-check's "could not check"
  EXPECT_EQ(foreign.err.rfind("kovra-check: other/node1/SYSDAT2.DAT: names the system "
                              "directory ",
                              0),
            0u)
      << foreign.err;

  // A negative amount after the operands is an operand, not an option.
  const ProcessResult loud = Run(KOVRA_COUNTERS, {"bbs/node1", "add-all", "1", "7"});
  EXPECT_EQ(loud.out, "user 1 conference 1: 7\n") << loud.err;
  const ProcessResult quiet =
      Run(KOVRA_COUNTERS, {"-q", "bbs/node1", "add", "ann", "1", "-5"});
  EXPECT_EQ(quiet.exitCode, cli::kExitSuccess) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  const ProcessResult shown = Run(KOVRA_COUNTERS, {"-q", "bbs/node1", "show", "ann"});
  EXPECT_NE(shown.out.find("user 1 conference 1: 2\n"), std::string::npos) << shown.out;

  // A node directory that matches two ignoring case is ambiguous, as the
  // other tools say, not missing.
  std::filesystem::copy(dir_ / "bbs/node1", dir_ / "bbs/NODE1");
  const ProcessResult twin = Run(KOVRA_COUNTERS, {"bbs/node1", "show", "ann"});
  EXPECT_EQ(twin.exitCode, cli::kExitFailure);
  EXPECT_EQ(twin.err,
            "kovra-counters: ambiguous path: bbs/node1 matches bbs/NODE1 bbs/node1\n");
  const ProcessResult check = Run(KOVRA_LOCKS, {"bbs/node1"});
  EXPECT_EQ(check.err,
            "kovra-locks: ambiguous path: bbs/node1 matches bbs/NODE1 bbs/node1\n");
}

// Damage that makes a counter's answer untrustworthy is reported as damage,
// exit code 1, pointing to kovra-check, with nothing changed or made.
TEST_F(ToolsCli, CountersReportDamageInsteadOfAnAnswer) {
  struct Case {
    const char* name;
    std::function<void(const std::string& mwork)> damage;
    std::vector<std::string> command;
    std::string reason;
  };
  const Case cases[] = {
      {"an index cut short",
       [](const std::string& mwork) {
         std::filesystem::resize_file(mwork + "/USERS.IDX", 65 * 1000);
       },
       {"show", "A1"},
       "USERS.IDX: holds 1000 of its 65521 slots"},
      {"a USERS.SPM row missing",
       [](const std::string& mwork) {
         std::filesystem::resize_file(mwork + "/USERS.SPM", 13 * 2);
       },
       {"add-all", "1", "5"},
       "USERS.SPM: holds 2 records; 2 users of 2 conferences need 4"},
      {"USERS.DAT missing",
       [](const std::string& mwork) { std::filesystem::remove(mwork + "/USERS.DAT"); },
       {"add", "A1", "1", "5"},
       "USERS.DAT: missing"},
      {"a user beyond USERS.DAT",
       [](const std::string& mwork) {
         std::filesystem::resize_file(mwork + "/USERS.DAT", 1024);
       },
       {"show", "B2"},
       "the index gives \"B2\" the user number 2, and USERS.DAT holds 1"},
      {"SYSDAT1.DAT without its record",
       [](const std::string& mwork) {
         std::filesystem::resize_file(mwork + "/../SYSDAT1.DAT", 100);
       },
       {"show", "A1"},
       "SYSDAT1.DAT: shorter than its 4096-byte record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "bbs");
    ASSERT_EQ(Run(KOVRA_MKINSTALL,
                  {"-q", "bbs", "--conferences", "2", "--user", "A1", "--user", "B2"})
                  .exitCode,
              cli::kExitSuccess);
    const std::string mwork = dir_ / "bbs/system/MWORK";
    c.damage(mwork);
    const std::vector<uint8_t> spm = test::ReadFileBytes(mwork + "/USERS.SPM");
    std::vector<std::string> args = {"bbs/node1"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ProcessResult r = Run(KOVRA_COUNTERS, args);
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run kovra-check"), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadFileBytes(mwork + "/USERS.SPM"), spm);
    EXPECT_FALSE(test::PathExists(mwork + "/USERS.DAT") &&
                 c.reason == "USERS.DAT: missing");
  }
}

// Record lengths as signed 64-bit values, ready for the file offsets and lengths computed below.
// They come from the record types, so the tests follow a change of format.
constexpr int64_t kSpmRecord = UserConferenceRecord::kSize;
constexpr int64_t kUserRecord = UserRecord::kSize;

class CountersTest : public test::ToolTest {
 protected:
  // Runs kovra-counters on node 1 with a wait of 0.2 s.
  ProcessResult Counters(const std::vector<std::string>& before,
                         const std::vector<std::string>& after) {
    // Options in before go ahead of the node directory, while after holds the command and its
    // operands. The short wait lets a test that holds a record finish quickly.
    std::vector<std::string> argv = {KOVRA_COUNTERS};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back(Node(1));
    argv.insert(argv.end(), after.begin(), after.end());
    return test::RunProgram(argv, {{"KOVRA_WAIT_SECONDS", "0.2"}});
  }
  uint32_t UserCounter(int32_t user) {
    const std::vector<uint8_t> users = test::ReadFileBytes(Mwork("USERS.DAT"));
    // Users are numbered from 1 and records in memory from 0: user 2 starts at one record length.
    // The user must exist, as nothing checks the index against the file.
    return GetU32(&users[size_t(user - 1) * kUserRecord], UserRecord::userCounter);
  }
  // With `conferences` conferences, as Make was given.
  int16_t ConferenceCounter(int32_t user, int32_t conference, int32_t conferences = 3) {
    const std::vector<uint8_t> spm = test::ReadFileBytes(Mwork("USERS.SPM"));
    // USERS.SPM holds all conferences of user 1, then all of user 2, and so on. With 3
    // conferences, user 2 in conference 1 is at index (2 - 1) * 3 + 1 - 1 = 3, the fourth record.
    // A wrong number of conferences would read another user's row.
    const size_t r = size_t((user - 1) * conferences + conference - 1);
    return GetI16(&spm[r * kSpmRecord], UserConferenceRecord::conferenceCounter);
  }
};

// raise changes one record at a time; when the second is kept past the wait
// it says which counter it raised, and the files show exactly that.
TEST_F(CountersTest, ARaiseCutShortSaysWhichCounterItRaised) {
  struct Case {
    const char* name;
    std::string file;
    int64_t offset, length;
    std::vector<std::string> said;  // the message on standard error holds these
    uint32_t userCounter;
    int16_t conferenceCounter;
  };
  Make(1, 3, {"Ann", "Bob"});
  const Case cases[] = {
      {"USERS.SPM held whole",
       Mwork("USERS.SPM"),
       0,
       6 * kSpmRecord,
       {"USERS.SPM: another program kept record 1 locked; gave up after waiting 0.2 s",
        "the user counter of \"Ann\" (user 1) was raised to 1, the counter of \"Ann\" "
        "(user 1) in conference 1 was not raised"},
       1,
       0},
      {"Ann's USERS.DAT record held",
       Mwork("USERS.DAT"),
       0,
       kUserRecord,
       {"USERS.DAT: another program kept record 1 locked", "; nothing was changed"},
       1,
       0},
      {"the name index held",
       Mwork("USERS.IDX"),
       0,
       IndexSlot::kTableBytes,
       {"USERS.IDX", "another program kept it locked"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r;
    {
      test::LockHolder holder(c.file, c.offset, c.length);
      r = Counters({}, {"raise", "Ann", "Ann", "1"});
    }
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    for (const std::string& part : c.said) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("no user named"), std::string::npos) << r.err;
    EXPECT_EQ(UserCounter(1), c.userCounter);
    EXPECT_EQ(ConferenceCounter(1, 1), c.conferenceCounter);
  }
  // Nothing else moved.
  EXPECT_EQ(UserCounter(2), 0u);
  EXPECT_EQ(ConferenceCounter(2, 1), 0);
}

// add-all names the first user it did not change; --from goes on from there,
// and every user is counted exactly once.
TEST_F(CountersTest, AnAddToAllCutShortGoesOnFromTheUserItNamed) {
  Make(1, 3, {"U1", "U2", "U3", "U4", "U5"});
  ProcessResult cut;
  {
    // User 3's record of conference 2.
    test::LockHolder holder(Mwork("USERS.SPM"), (2 * 3 + 1) * kSpmRecord, kSpmRecord);
    cut = Counters({}, {"add-all", "2", "7"});
  }
  EXPECT_EQ(cut.exitCode, cli::kExitFailure);
  EXPECT_EQ(cut.out, "user 1 conference 2: 7\nuser 2 conference 2: 7\n");
  EXPECT_NE(cut.err.find("another program kept record 8 locked"), std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("users 1 to 2 were changed, users 3 to 5 were not (go on with "
                         "--from=3)"),
            std::string::npos)
      << cut.err;
  for (int32_t u = 1; u <= 5; ++u) EXPECT_EQ(ConferenceCounter(u, 2), u < 3 ? 7 : 0) << u;

  const ProcessResult rest = Counters({"--from=3"}, {"add-all", "2", "7"});
  EXPECT_EQ(rest.exitCode, cli::kExitSuccess) << rest.err;
  EXPECT_EQ(rest.out,
            "user 3 conference 2: 7\nuser 4 conference 2: 7\nuser 5 conference 2: 7\n");
  for (int32_t u = 1; u <= 5; ++u) {
    EXPECT_EQ(ConferenceCounter(u, 2), 7) << u;
    EXPECT_EQ(ConferenceCounter(u, 1), 0) << u;
    EXPECT_EQ(ConferenceCounter(u, 3), 0) << u;
  }

  // Beyond the users there is nothing to go on with.
  const ProcessResult beyond = Counters({"--from=6"}, {"add-all", "2", "7"});
  EXPECT_EQ(beyond.exitCode, cli::kExitFailure);
  EXPECT_EQ(beyond.err, "kovra-counters: --from=6: the installation has 5 users\n");
}

// show only reads, so a record kept past the wait is a message on standard
// error, and standard output stays empty.
TEST_F(CountersTest, AShowCutShortTellsOnStandardError) {
  Make(1, 3, {"Ann"});
  test::LockHolder holder(Mwork("USERS.SPM"), kSpmRecord, kSpmRecord);
  const ProcessResult r = Counters({}, {"show", "Ann"});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kovra-counters: " + Mwork("USERS.SPM") +
                       ": another program kept record 2 locked"),
            std::string::npos)
      << r.err;
}

// A platform on which the installation's files may only be read: every open
// for writing is refused, as for an operator without write access.
TEST_F(CountersTest, ShowNeedsReadAccessOnly) {
  Make(1, 3, {"Ann", "Bob"});
  // Both values belong to Bob, user 2: one whole user record comes before his. In USERS.SPM, Ann's
  // 3 rows and 2 of his own come before his conference 3. Distinct numbers show that neither Ann
  // nor another conference was read.
  PatchU32(Mwork("USERS.DAT"), kUserRecord + UserRecord::userCounter, 41);
  PatchU16(Mwork("USERS.SPM"), (3 + 2) * kSpmRecord + 8, 9);
  test::ReadOnlyPlatform platform;
  ASSERT_TRUE(tools::StartCounters(Node(1), tools::CounterAccess::kReadOnly).ok());
  int32_t user = 0;
  ASSERT_TRUE(tools::FindCounterUser("bob", &user).ok());
  EXPECT_EQ(user, 2);
  tools::UserCounters counters;
  ASSERT_TRUE(tools::ReadCounters(user, &counters).ok());
  EXPECT_TRUE(counters.hasUserRecord);
  EXPECT_EQ(counters.userCounter, 41u);
  ASSERT_EQ(counters.conferences.size(), 3u);
  EXPECT_EQ(counters.conferences[2].counter, 9);
  // Not one open for writing was even attempted, so show does not try write access first and then
  // fall back.
  EXPECT_EQ(platform.refused.size(), 0u);
  EXPECT_TRUE(tools::TakeFatalError().ok());

  // Changing them needs write access, and says so instead of ending the
  // program.
  CloseAllStreams();
  // The streams of the reading start were closed just before, so this start has to open the files
  // itself and meets the refusal.
  const Status write = tools::StartCounters(Node(1), tools::CounterAccess::kReadWrite);
  EXPECT_FALSE(write.ok());
  EXPECT_NE(write.message().find("Permission denied"), std::string::npos)
      << write.message();
}

TEST_F(CountersTest, TheReadingStartReportsAFileItCannotOpenWithoutMakingIt) {
  Make(1, 3, {"Ann"});
  std::filesystem::remove(Mwork("USERS.SPF"));
  // The directories are set by hand because this test calls the library's reading start directly
  // and not through the counters tool.
  ASSERT_TRUE(SetSystemDir(System().c_str()));
  ASSERT_TRUE(SetNodeDir(Node(1).c_str()));
  const Status s = OpenSystemFilesForReading();
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(s.message(), Mwork("USERS.SPF") + ": No such file or directory");
  // Opening for reading must not make the file, unlike the ordinary Open of a record file, which
  // creates one that is absent.
  EXPECT_FALSE(test::PathExists(Mwork("USERS.SPF")));
  EXPECT_FALSE(usersFile.isOpen);  // what it opened is closed again
  // The failure comes back as the status alone; it is not also sent to the hook for fatal errors.
  EXPECT_TRUE(test::FatalMessages().empty());
}

// Names typed in UTF-8 are stored and looked up in code page 437, measured
// there, and shown in UTF-8.
TEST_F(CountersTest, NamesTypedInUtf8AreCodePage437InTheFiles) {
  const std::string asa =
      "\xC3\x85sa \xC3\x96"
      "berg";  // "Åsa Öberg"
  const std::string asaUpper =
      "\xC3\x85SA \xC3\x96"
      "BERG";  // "ÅSA ÖBERG"
  std::string longName;
  for (int i = 0; i < 60; ++i) longName += "\xC3\xA9";  // 60 times "é": 120 bytes
  test::MakeInstallation(Bbs(), 1, 2,
                         {"--user", asa, "--alias",
                          "\xC3\x86"
                          "bler",
                          "--user", longName});
  const std::string cp437 =
      "\x8Fsa \x99"
      "berg";
  EXPECT_EQ(SlotOf(Mwork("USERS.IDX"), cp437), HomeSlot(NameHash(cp437)));
  EXPECT_NE(SlotOf(Mwork("ALIAS.IDX"),
                   "\x92"
                   "bler"),
            0);
  EXPECT_NE(SlotOf(Mwork("USERS.IDX"), std::string(60, '\x82')), 0);

  for (const std::string& name : {asa, asaUpper,
                                  std::string("\xC3\x86"
                                              "bler")}) {
    const ProcessResult r = Counters({}, {"show", name});
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
    EXPECT_EQ(r.out.rfind("user 1 counter: 0\n", 0), 0u) << r.out;
  }
  const ProcessResult added = Counters({}, {"add", longName, "2", "3"});
  EXPECT_EQ(added.out, "user 2 conference 2: 3\n") << added.err;

  // Unknown names are told as typed.
  const ProcessResult unknown = Counters({}, {"show", "bob"});
  EXPECT_EQ(unknown.exitCode, cli::kExitFailure);
  EXPECT_EQ(unknown.err, "kovra-counters: no user named \"bob\"\n");
}

// Only A to Z fold, as in the installation's software: a name with other
// letters that is not found says so, with the stored spellings it matches in
// any case, names before aliases, at most three.
TEST_F(CountersTest, ANameNotFoundWithLettersBeyondAToZIsToldWhatItWouldMatch) {
  const std::string asa = "\xC3\x85SA \xC3\x96" "BERG";  // ÅSA ÖBERG
  test::MakeInstallation(Bbs(), 1, 1,
                         {"--user", asa, "--user", "\xC3\xA5sa \xC3\x96" "berg", "--alias",
                          "\xC3\x85sa \xC3\xB6" "berg", "--user", "STRASSE", "--user",
                          "\xC3\x85SA"});
  // A decomposed Å is composed first, and found as the stored one.
  EXPECT_EQ(Counters({}, {"show", "A\xCC\x8ASA O\xCC\x88" "BERG"}).exitCode, cli::kExitSuccess);
  const std::string rule =
      " (only the letters A to Z are matched without regard to case, as the "
      "installation's software does";
  struct Case {
    std::string typed;
    std::string hint;  // after "no user named \"typed\""
  };
  const Case cases[] = {
      {"\xC3\xA5sa \xC3\xB6" "berg",
       rule + "): did you mean \"" + asa + "\", \"\xC3\xA5sa \xC3\x96" "berg\" or "
              "\"\xC3\x85sa \xC3\xB6" "berg\"?"},
      {"stra\xC3\x9F" "e", rule + "): did you mean \"STRASSE\"?"},
      {"\xC3\xA5sa", rule + "): did you mean \"\xC3\x85SA\"?"},
      {"\xC3\xA4rna", rule + "; no name or alias is stored in other capitals either)"},
      {"asa", ""},  // A to Z only: the rule is not the reason
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const ProcessResult r = Counters({}, {"show", c.typed});
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_EQ(r.err, "kovra-counters: no user named \"" + c.typed + "\"" + c.hint + "\n");
  }
}

// A name that cannot be one is a wrong command line, refused before any
// file is touched.
TEST_F(CountersTest, NamesWithoutACodeOrTooLongAreRefusedAsUsage) {
  Make(1, 2, {"Ann"});
  const std::vector<uint8_t> spm = test::ReadFileBytes(Mwork("USERS.SPM"));
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {{"show", "A\xE2\x82\xAC"}, "'\xE2\x82\xAC' (U+20AC) has no code in code page 437"},
      {{"raise", "Ann", "\xE2\x82\xAC", "1"}, "(U+20AC) has no code"},
      {{"add", "A\xFF", "1", "1"}, "name \"A"},  // not UTF-8
      {{"add", std::string(61, 'x'), "1", "1"}, "a name or alias has 1 to 60 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    const ProcessResult r = Counters({}, c.args);
    EXPECT_EQ(r.exitCode, cli::kExitUsage);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(test::ReadFileBytes(Mwork("USERS.SPM")), spm);
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// A tool's caller reads exit code 1 as "damage found and mended": the
// library's fatal report must end a tool as the operational error it is.
TEST(ToolFatalError, EndsAToolWithTheOperationalErrorCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tools::StartToolRun("kovra-test")) std::exit(99);
        FatalError("Unable to open: %s", "C:\\BBS\\NODE.DAT");
      },
      ::testing::ExitedWithCode(cli::kExitFailure), "");
}

}  // namespace
}  // namespace kovra
