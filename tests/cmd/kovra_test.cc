// The command as operators run it: against installations made on disk, with
// its messages, exit codes and the bytes of NODE.DAT before and after.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/bytes.h"
#include "kovra/formats/flags.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ProcessResult;

const char* const kUsage = "Proper usage is KOVRA PathToNode NewSecLevel\n";
// The limits themselves are accepted, whatever the words suggest: the conversion cases below store
// both 0 and 9999.
const char* const kRange = "Security level has to be greater than 0 or less than 9999.\n";

// The whole standard output of a run that succeeds; tests compare it in full, so an extra line or
// a missing newline fails them.
std::string Levels(int oldLevel, int newLevel) {
  return "Old Node Security Level " + std::to_string(oldLevel) +
         "\nNew Node Security Level " + std::to_string(newLevel) + "\n";
}

// GoogleTest builds a new fixture for each test, so every test starts from its own fresh
// installation in its own temporary directory and may damage it freely.
class Command : public ::testing::Test {
 protected:
  void SetUp() override { test::MakeInstallation(dir_ / "bbs", 2, 3); }

  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {KOVRA_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, env);
  }
  std::string Node(int n = 1) { return dir_ / ("bbs/node" + std::to_string(n)); }
  // Reads the file again on each call, so it sees what the last run left on disk. The level is a
  // signed 16-bit number at bytes 167 and 168 of record 1, so the file must be there and hold at
  // least 169 bytes.
  int16_t StoredLevel(int n = 1) {
    return GetI16(test::ReadFileBytes(Node(n) + "/NODE.DAT").data(), 167);
  }

  test::TempDir dir_;
};

TEST_F(Command, TooFewArgumentsPrintTheUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{Node()}}) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kUsage);
  }
  // A new installation has level 0, so this shows that neither run stored anything.
  EXPECT_EQ(StoredLevel(), 0);
}

// The text is read as leading white space, a sign and digits, up to the first other character, and
// gives 0 when there are no digits. Only the low 16 bits are kept, as a signed number, and the
// range check comes after that: 65541 becomes 5 and is stored, 75535 becomes 9999, -65535 becomes
// 1 and 4294967338 becomes 42, while 40000 becomes -25536 and is refused.
TEST_F(Command, ConvertsTheLevelAsTheInstallationsSoftwareDoes) {
  struct Case {
    const char* text;
    int stored;  // -1: refused with the range message
  } cases[] = {
      {"0", 0},      {"9999", 9999},     {"-1", -1},      {"10000", -1},
      {"abc", 0},    {"42abc", 42},      {"+7", 7},       {" \t\n12", 12},
      {"65536", 0},  {"65541", 5},       {"75535", 9999}, {"40000", -1},
      {"-65535", 1}, {"4294967338", 42}, {"--5", 0},      {"", 0},
  };
  // The cases share one file, so each run must report the level that the last accepted case
  // stored. A refused case leaves this value as it is.
  int old = 0;
  for (const Case& c : cases) {
    const ProcessResult r = Run({Node(), c.text});
    if (c.stored < 0) {
      EXPECT_EQ(r.exitCode, 1) << c.text;
      EXPECT_EQ(r.out, kRange) << c.text;
      EXPECT_EQ(StoredLevel(), old) << c.text;
    } else {
      EXPECT_EQ(r.exitCode, 0) << c.text << r.out << r.err;
      EXPECT_EQ(r.out, Levels(old, c.stored)) << c.text;
      EXPECT_EQ(StoredLevel(), c.stored) << c.text;
      old = c.stored;
    }
  }
}

TEST_F(Command, ChangesOnlyTheLevelAndTheReservedPartsOfRecordOne) {
  // Two records of random bytes, from a fixed seed so that each run of the test sees the same
  // ones. The second record is there to show that a write stays inside the first 4096 bytes.
  Bytes before(4096 * 2);
  std::mt19937 random(3);
  for (uint8_t& b : before) b = uint8_t(random());
  // A stored level outside the accepted range is no obstacle: only the new level is checked, and
  // the old one is just printed.
  PutI16(before.data(), 167, -300);
  const std::string path = Node() + "/NODE.DAT";
  test::WriteFileBytes(path, before);

  ProcessResult r = Run({Node(), "10000"});
  EXPECT_EQ(r.out, kRange);
  EXPECT_EQ(test::ReadFileBytes(path), before) << "a refused level leaves the file alone";

  // Arguments after the level are ignored rather than refused.
  r = Run({Node(), "77", "extra", "arguments"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Levels(-300, 77)) << "the old level is printed as read";
  // The expected file starts as a copy of the old one, so every byte not changed below has to come
  // through as it was: those before 179 except the level's two, and all of record 2.
  Bytes expected = before;
  PutI16(expected.data(), 167, 77);
  ClearBits(expected.data() + 179, 11, 10);
  std::fill(expected.begin() + 189, expected.begin() + 4096, 0);
  EXPECT_EQ(test::ReadFileBytes(path), expected);

  // Storing the same level again must give the same bytes, because the reserved parts are already
  // cleared by the run before.
  r = Run({Node(), "77"});
  EXPECT_EQ(r.out, Levels(77, 77));
  EXPECT_EQ(test::ReadFileBytes(path), expected);
}

TEST_F(Command, FindsTheNodeHoweverThePathIsWritten) {
  // The variable stands for drive D and maps it straight to the second node's directory, so the
  // bare drive, with or without a backslash, already names a node.
  const std::map<std::string, std::string> drives = {{"KOVRA_DRIVE_D", Node(2)}};
  struct Case {
    std::string path;
    int node;
  } cases[] = {
      {Node(), 1},
      {Node() + "\\", 1},
      {test::UpperAscii(Node()), 1},
      {test::UpperAscii(dir_ / "bbs") + "\\NODE2", 2},
      {"D:", 2},
      {"d:\\", 2},
  };
  // Raised before each run, so every case writes a number that no earlier one stored, and a run
  // that changed nothing or reached the other node cannot pass by chance.
  int level = 100;
  for (const Case& c : cases) {
    const int old = StoredLevel(c.node);
    const ProcessResult r = Run({c.path, std::to_string(++level)}, drives);
    EXPECT_EQ(r.exitCode, 0) << c.path << ": " << r.out << r.err;
    EXPECT_EQ(r.out, Levels(old, level)) << c.path;
    EXPECT_EQ(StoredLevel(c.node), level) << c.path;
  }
}

TEST_F(Command, FollowsADriveLetterSystemDirectory) {
  test::MakeInstallation(dir_ / "dos", 1, 2, {"--system-dir-text", "C:\\SYSTEM\\"});
  const std::string node = dir_ / "dos/node1";
  ProcessResult r = Run({node, "12"}, {{"KOVRA_DRIVE_C", dir_ / "dos"}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, Levels(0, 12));

  // Without the drive mapped, the system directory is not there.
  r = Run({node, "13"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("C:\\SYSTEM\\SYSDAT1.DAT"), std::string::npos) << r.out;
}

TEST_F(Command, RefusesWhatItCannotUseAndLeavesNoFileBehind) {
  const std::string missing = dir_ / "bbs/node9";
  // The directory exists but is empty, so the first file looked for, SYSDAT2.DAT, is the one
  // reported. The check that it is still empty afterwards shows that opening a file never creates
  // it.
  std::filesystem::create_directory(missing);
  ProcessResult r = Run({missing, "5"});
  EXPECT_EQ(r.exitCode, 1);
  // The path as the user typed it, with the user's separators.
  EXPECT_EQ(r.out, "File not found: " + missing + "/SYSDAT2.DAT\n");
  EXPECT_TRUE(std::filesystem::is_empty(missing));

  r = Run({dir_ / "nowhere", "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(test::PathExists(dir_ / "nowhere"));

  std::filesystem::remove(Node() + "/NODE.DAT");
  r = Run({Node(), "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "File not found: " + Node() + "/NODE.DAT\n");
  EXPECT_FALSE(test::PathExists(Node() + "/NODE.DAT"));

  // 100 bytes are too few for a record of 4096, and the short file must not be padded or
  // rewritten. This message gives the path in upper case with a backslash, unlike "File not
  // found", which repeats it as typed.
  test::WriteFileBytes(Node() + "/NODE.DAT", Bytes(100, 1));
  r = Run({Node(), "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Unable to read record 1 of " + test::UpperAscii(Node()) +
                       "\\NODE.DAT: the file ends before it\n");
  EXPECT_EQ(test::ReadFileBytes(Node() + "/NODE.DAT"), Bytes(100, 1));

  // All 256 bytes are letters, so the stored directory name has no terminating zero and has to be
  // refused instead of being read on into what follows.
  test::WriteFileBytes(Node(2) + "/SYSDAT2.DAT", Bytes(256, 'A'));
  r = Run({Node(2), "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("is not terminated within 81 bytes"), std::string::npos) << r.out;
}

TEST_F(Command, MessagesKeepTheirWordsAndEscapeTheControlBytesOfPaths) {
  // A system directory stored with an escape sequence, which names nothing.
  const std::string stored = "/nowhere\x1b[2J/";
  Bytes sysdat2(256, 0);
  std::copy(stored.begin(), stored.end(), sysdat2.begin());
  test::WriteFileBytes(Node(2) + "/SYSDAT2.DAT", sysdat2);
  ProcessResult r = Run({Node(2), "5"});
  EXPECT_EQ(r.exitCode, 1);
  // Escaping comes after the upper-casing: the name is in capitals, but the x and b of the escape
  // are still small. The message ends without a newline.
  EXPECT_EQ(r.out, "Unable to open: /NOWHERE\\x1b[2J/\\SYSDAT1.DAT");
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;

  const std::string typed = dir_ / "bbs/node\x07";
  r = Run({typed, "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "File not found: " + (dir_ / "bbs/node\\x07") + "/SYSDAT2.DAT\n");
}

TEST_F(Command, RefusesNamesItCouldNotTellApartAndPathsTooLong) {
  // Neither name left is spelled NODE.DAT, and both differ from it only in case, so there is no
  // ground to prefer one. The message lists both, in an order the test leaves open.
  std::filesystem::rename(Node() + "/NODE.DAT", Node() + "/node.dat");
  test::WriteFileBytes(Node() + "/Node.Dat", Bytes(4096, 0));
  ProcessResult r = Run({Node(), "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("Ambiguous path: " + Node() + "/NODE.DAT (", 0), 0) << r.out;
  EXPECT_NE(r.out.find("node.dat"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Node.Dat"), std::string::npos) << r.out;

  // A closing separator counts towards the 80 characters. This path has 80 without one and is
  // refused as a node directory, while the next has 80 with its backslash and gets as far as the
  // file name, whose 11 characters make 91.
  const std::string eighty = "/" + std::string(79, 'x');
  r = Run({eighty, "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Node directory longer than 80 characters: " + eighty + "\n");
  // A node directory that fits, but not with a file name joined to it.
  const std::string fits = "/" + std::string(78, 'x') + "\\";
  r = Run({fits, "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Path longer than 80 characters: " + fits + "SYSDAT2.DAT\n");
}

// Every file under root with its bytes, and every directory: what a run must
// leave exactly as it was.
std::map<std::string, Bytes> Tree(const std::string& root) {
  std::map<std::string, Bytes> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // A directory has no bytes to compare, so it gets a one-byte mark. That puts it in the map,
    // and a directory that a run creates shows up even when empty.
    tree[path] = entry.is_regular_file() ? test::ReadFileBytes(path) : Bytes{'/'};
  }
  return tree;
}

// A directory or file beside the one meant that differs from it only in case
// is never taken for it, at any level of the path: the run is refused and no
// file of any node changes or appears.
TEST_F(Command, CaseTwinsAtEveryLevelAreRefusedAndTouchNothing) {
  namespace fs = std::filesystem;
  // Without this option, fs::copy takes only the files directly in a directory, and the twin of
  // the operator's directory would lack its nodes and its system directory.
  const auto copy = fs::copy_options::recursive;
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> twin;
    const char* expected;  // how the refusal begins
  } cases[] = {
      {"the operator's directory",
       [&](const std::string& root) { fs::copy(root + "/bbs", root + "/BBS", copy); },
       "Ambiguous path: "},
      {"the node directory",
       [&](const std::string& root) {
         fs::copy(root + "/bbs/node2", root + "/bbs/NODE1", copy);
       },
       "Ambiguous path: "},
      {"an empty node directory",
       [&](const std::string& root) { fs::create_directory(root + "/bbs/NODE1"); },
       "Ambiguous path: "},
      {"the system directory",
       [&](const std::string& root) {
         // This directory is named by the text stored in SYSDAT2.DAT and not by the argument, and
         // its refusal begins with the words used for a system directory that cannot be opened.
         fs::copy(root + "/bbs/system", root + "/bbs/SYSTEM", copy);
       },
       "Unable to open: "},
      {"the node record",
       [&](const std::string& root) {
         fs::copy_file(root + "/bbs/node2/NODE.DAT", root + "/bbs/node1/node.dat");
       },
       "Ambiguous path: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own root, since a twin left from an earlier case would cause the refusal
    // in place of the one under test.
    const std::string root = dir_ / ("twins" + std::to_string(++n));
    std::filesystem::create_directory(root);
    test::MakeInstallation(root + "/bbs", 2, 3);
    c.twin(root);
    // Taken after the twin is made and before the run, so any difference later is the run's doing.
    const std::map<std::string, Bytes> before = Tree(root);
    // The path is spelled exactly like the original on disk; even an exact match does not win over
    // a twin.
    const ProcessResult r = Run({root + "/bbs/node1", "1234"});
    EXPECT_EQ(r.exitCode, 1) << c.what << ": " << r.out;
    EXPECT_EQ(r.out.rfind(c.expected, 0), 0u) << c.what << ": " << r.out;
    EXPECT_TRUE(Tree(root) == before) << c.what << ": a file changed or appeared";
  }
}

TEST_F(Command, AnAmbiguousDirectoryOnTheWayIsNamedAsSuch) {
  // The typed name matches neither directory exactly, and both are empty. The answer must still be
  // that the path is ambiguous, not that a file is missing, and it names the full path of the file
  // being looked for.
  std::filesystem::create_directory(dir_ / "Dup");
  std::filesystem::create_directory(dir_ / "DUP");
  const ProcessResult r = Run({dir_ / "dup/node1", "5"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("Ambiguous path: " + (dir_ / "dup/node1/SYSDAT2.DAT") + " (", 0),
            0u)
      << r.out;
}

// A node record that is a link to a device: the device would take the
// record and keep nothing, and the run would report a change never stored.
TEST_F(Command, ANodeRecordThatIsNoRegularFileIsNotOpened) {
  std::filesystem::remove(Node() + "/NODE.DAT");
  // Reads from this device give zeros without end and writes to it succeed, so a record of level 0
  // would seem to be read and changed.
  std::filesystem::create_symlink("/dev/zero", Node() + "/NODE.DAT");
  const ProcessResult r = Run({Node(), "100"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Unable to open: " + test::UpperAscii(Node()) + "\\NODE.DAT") << r.err;
  // Standard output carries only the short message; the reason goes to standard error.
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
}

// A record that another program holds: one line on standard error says what
// the run waits for and who holds it; the operator's budget ends the wait.
// Run once more with classic locks, as every CrossProcess suite is.
using CommandCrossProcess = Command;

TEST_F(CommandCrossProcess, AWaitIsToldOnStandardErrorAndEndsWithTheBudget) {
  const Bytes before = test::ReadFileBytes(Node() + "/NODE.DAT");
  // The lock covers bytes 0 to 4095, which are record 1, the one a run has to lock before changing
  // the level.
  test::LockHolder holder(Node() + "/NODE.DAT", 0, 4096);
  ASSERT_TRUE(holder.held());
  ProcessResult r = Run({Node(), "5"}, {{"KOVRA_WAIT_SECONDS", "0.2"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Unable to lock record 1 of " + test::UpperAscii(Node()) +
                       "\\NODE.DAT: another program kept it locked\n");
  // rfind with position 0 matches only at the start. The comparison stops at the bracket, after
  // which the text depends on the holder's program name.
  EXPECT_EQ(
      r.err.rfind("kovra: waiting for record 1 of " + Node() +
                      "/NODE.DAT, held by process " + std::to_string(holder.pid()) + " (",
                  0),
      0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(test::ReadFileBytes(Node() + "/NODE.DAT"), before);

  // The record is still locked here, yet the only line is about the setting: a bad value ends the
  // run before any wait begins.
  r = Run({Node(), "5"}, {{"KOVRA_WAIT_SECONDS", "soon"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "kovra: KOVRA_WAIT_SECONDS=soon: not a number of seconds from 0 to 86400\n");
  EXPECT_EQ(r.out, "");
  holder.Release();
  // A budget of 0 still allows a lock that is free, and with nothing to wait for no notice is
  // printed.
  r = Run({Node(), "5"}, {{"KOVRA_WAIT_SECONDS", "0"}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kovra
