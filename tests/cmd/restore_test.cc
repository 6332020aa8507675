// kovra-restore: a restore that a reading node never sees half done, the
// backups and live trees it refuses before touching anything, the undo tree
// that brings back what was replaced byte for byte, the dry run, and a
// restore cut short (a file held for the whole wait, a failed write at each
// file in turn, a kill at random moments) that leaves the installation as
// it was.
#include "tools/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "cmd/json_lines.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "kit/whole_file_look.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/backup_manifest.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::ReadFileBytes;
using test::RunProgram;
using FileTree = std::map<std::string, std::vector<uint8_t>>;

class Restore : public test::ToolTest {
 protected:
  // A backup of the installation in dir_/name, with its manifest.
  std::string Backup(const std::string& name, int nodes) {
    const std::string dest = dir_ / name;
    const ProcessResult r = RunProgram({KOVRA_BACKUP, "-q", Node(1), dest});
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
    const std::string manifest = dest + "/" + tools::kBackupManifestName;
    if (!test::PathExists(manifest)) {
      tools::BackupManifest m;
      m.source = Bbs();
      m.systemPlace = "system";
      for (int n = 1; n <= nodes; ++n) m.nodePlaces.push_back("node" + std::to_string(n));
      std::ofstream(manifest) << tools::FormatBackupManifest(m);
    }
    return dest;
  }
  ProcessResult RunRestore(std::vector<std::string> args,
                           const std::map<std::string, std::string>& env = {}) {
    // The program first, built apart: GCC 12 at -O2 warns falsely
    // (-Warray-bounds) on inserting a literal at the front.
    std::vector<std::string> command{KOVRA_RESTORE};
    command.insert(command.end(), args.begin(), args.end());
    return RunProgram(command, env);
  }
  // Every regular file below dir, by its place, with its bytes.
  static void Fill(const std::string& path, uint8_t byte, size_t size) {
    test::WriteFileBytes(path, std::vector<uint8_t>(size, byte));
  }
};

TEST_F(Restore, ANodeReadingMeanwhileWaitsAndNeverSeesAFileHalfRestored) {
  Make(1, 0);
  constexpr size_t kRecords = 8000;
  const std::string users = Mwork("USERS.DAT");
  Fill(users, 0x22, kRecords * 1024);
  const std::string backup = Backup("backup", 1);
  Fill(users, 0x11, kRecords * 1024);

  // The reader holds the whole file shared, as a check or a backup does,
  // and reads its first, middle and last records, which must show one state:
  // a restore that wrote without holding the file would be caught between
  // its pieces. It stops once it has seen the restored state.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int reader = test::ForkChild([&] {
    ::close(ready[0]);
    SetRetryPolicy(RetryPolicy{200, 50});  // ten seconds: a restore's write is shorter
    Stream* stream = ShareOpen(users.c_str(), "rb", ShareMode::kDenyNone);
    if (stream == nullptr) return 2;
    bool told = false;
    for (int round = 0; round < 200000; ++round) {
      const int state = test::LookAtWholeFile(stream, 1024, int64_t(kRecords));
      if (state == test::kLookFailed) return 3;
      if (state == test::kRecordTorn) return 5;
      if (state == test::kFileTorn) return 6;
      if (!told) {
        const char c = 1;
        if (::write(ready[1], &c, 1) != 1) return 7;
        told = true;
      }
      if (state == 0x22) return 0;
      ::usleep(100);  // a node's pace, not a loop that starves every writer
    }
    return 8;  // never saw the restore
  });
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const ProcessResult r = RunRestore({backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(test::WaitChild(reader), 0);
  EXPECT_EQ(ReadFileBytes(users), std::vector<uint8_t>(kRecords * 1024, 0x22));
}

TEST_F(Restore, RefusesABackupThatDoesNotCheckCleanTouchingNothing) {
  Make(2, 1, {"JOE"});
  const std::string backup = Backup("backup", 2);
  Resize(backup + "/system/MWORK/USERS.IDX", 65 * 100);  // an index cut short
  test::ToolTest::PatchU16(Node(1) + "/NODE.DAT", 167, 77);
  const FileTree before = test::TreeFileBytes(Bbs());
  const ProcessResult r = RunRestore({backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find("does not check clean"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("USERS.IDX"), std::string::npos) << "the findings are shown: " << r.out;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
  EXPECT_FALSE(test::PathExists(backup + ".undo"));
  // No manifest: not a backup tree at all.
  fs::remove(backup + "/" + tools::kBackupManifestName);
  const ProcessResult none = RunRestore({backup, Node(1)});
  EXPECT_EQ(none.exitCode, cli::kExitFailure);
  EXPECT_NE(none.err.find("not a tree kovra-backup made"), std::string::npos) << none.err;
}

TEST_F(Restore, TheUndoTreeBringsBackWhatWasReplacedByteForByte) {
  Make(2, 2, {"JOE", "ANN"});
  const std::string backup = Backup("backup", 2);
  // A set-user-ID bit recorded in the backup never reaches the installation.
  {
    const std::string manifest = backup + "/" + tools::kBackupManifestName;
    const std::vector<uint8_t> bytes = ReadFileBytes(manifest);
    std::string text(bytes.begin(), bytes.end());
    const std::string line = " node2/NWORK/DOORS.TMP\n";
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t start = text.rfind("\nfile ", at) + 6;
    text.replace(start, 4, "4640");
    test::WriteFileBytes(manifest, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // The installation changes after the backup: fields set, a record added,
  // a file lost.
  ASSERT_EQ(RunProgram({KOVRA_SET, "-q", Node(1), "NODE.DAT", "1", "securityLevel=42"}).exitCode, cli::kExitSuccess);
  ASSERT_EQ(RunProgram({KOVRA_SET, "-q", Node(1), "SYSDAT1.DAT", "1", "bbsName=Changed"}).exitCode,
            cli::kExitSuccess);
  Patch(Mwork("USERS.DAT"), 1024 + 448, {9, 9, 9, 9});
  fs::remove(Node(2) + "/NWORK/DOORS.TMP");
  const FileTree changed = test::TreeFileBytes(Bbs());

  const std::string undo = dir_ / "undo";
  ProcessResult r = RunRestore({"--undo", undo, backup, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("created " + Node(2) + "/NWORK/DOORS.TMP: 0 bytes"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("the installation checks clean"), std::string::npos) << r.out;
  const FileTree restored = test::TreeFileBytes(Bbs());
  for (const auto& [place, bytes] : test::TreeFileBytes(backup)) {
    if (place == tools::kBackupManifestName) continue;
    ASSERT_TRUE(restored.count(place)) << place;
    EXPECT_EQ(restored.at(place), bytes) << place;
  }
  struct stat st;
  ASSERT_EQ(::stat((Node(2) + "/NWORK/DOORS.TMP").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The undo tree is a backup tree; restored, it gives back the state it
  // replaced, and removes the file the restore made: exactly the state
  // before. Its own undo tree brings the restore back, that file included.
  const std::string undoUndo = dir_ / "undo-undo";
  r = RunRestore({"--json", "--undo=" + undoUndo, undo, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  const std::vector<nlohmann::json> lines = test::JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["summary"], true);
  EXPECT_EQ(lines.back()["leftInPlace"], nlohmann::json::array());
  int removals = 0;
  for (const nlohmann::json& line : lines) {
    if (line.contains("action") && line["action"] == "remove") {
      EXPECT_EQ(line["file"], Node(2) + "/NWORK/DOORS.TMP");
      EXPECT_EQ(line["restored"], true);
      ++removals;
    }
  }
  EXPECT_EQ(removals, 1) << r.out;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), changed);
  r = RunRestore({undoUndo, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), restored);
}

TEST_F(Restore, AnUndoLeavesAFileTheRestoreMadeOnceItIsAnotherFile) {
  Make(1, 1);
  const std::string backup = Backup("backup", 1);
  const std::string doors = Node(1) + "/NWORK/DOORS.TMP";
  const std::string undo = dir_ / "undo";
  struct Case {
    const char* what;
    bool replaced;  // a node made the file anew since the restore
  };
  for (const Case& c : {Case{"kept", false}, Case{"made anew", true}}) {
    fs::remove_all(undo);
    fs::remove(doors);
    ASSERT_EQ(RunRestore({"-q", "--undo=" + undo, backup, Node(1)}).exitCode, cli::kExitSuccess) << c.what;
    ASSERT_TRUE(test::PathExists(doors));
    if (c.replaced) {
      fs::remove(doors);
      Fill(doors, 0x33, 42);  // one record of its 42 bytes
    }
    const FileTree before = test::TreeFileBytes(Bbs());
    // A dry run says what it would do and does nothing.
    ProcessResult r = RunRestore({"--dry-run", undo, Node(1)});
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
    EXPECT_EQ(r.out.find("would remove " + doors) != std::string::npos, !c.replaced) << r.out;
    EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
    if (!c.replaced) {
      // A node amid a transfer of its first record keeps it from going.
      {
        test::LockHolder holder(doors, 0, 42);
        r = RunRestore({"--undo=" + std::string(dir_ / "held.undo"), undo, Node(1)},
                       {{"KOVRA_WAIT_SECONDS", "0.3"}});
      }
      EXPECT_EQ(r.exitCode, cli::kExitFailure) << r.out << r.err;
      EXPECT_NE(r.err.find(doors + ": kept locked by another program"), std::string::npos)
          << r.err;
      EXPECT_TRUE(test::PathExists(doors));
    }
    r = RunRestore({undo, Node(1)});
    EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
    EXPECT_EQ(test::PathExists(doors), c.replaced) << c.what;
    if (c.replaced) {
      EXPECT_NE(r.out.find("left in place: " + doors + ": not the file the restore being "
                           "undone made"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ReadFileBytes(doors), std::vector<uint8_t>(42, 0x33));
    } else {
      EXPECT_NE(r.out.find("removed " + doors), std::string::npos) << r.out;
    }
  }
}

TEST_F(Restore, ADryRunSaysWhatEachFileWouldGetAndChangesNothing) {
  Make(1, 1);
  const std::string backup = Backup("backup", 1);
  Resize(Mwork("USERS.DAT"), 3 * 1024);
  PatchU16(Node(1) + "/NODE.DAT", 167, 77);
  fs::remove(Node(1) + "/NWORK/DOORS.TMP");
  const FileTree before = test::TreeFileBytes(Bbs());
  const ProcessResult r = RunRestore({"--dry-run", backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_NE(r.out.find("would replace " + Mwork("USERS.DAT") +
                       ": differs (3072 bytes, the backup's 0)"),
            std::string::npos)
      << r.out;
  // A file of the same length but other bytes differs; one untouched is the same.
  EXPECT_NE(r.out.find("would replace " + Node(1) + "/NODE.DAT: differs"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("same " + System() + "/SYSDAT1.DAT: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("would create " + Node(1) + "/NWORK/DOORS.TMP: 0 bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
  EXPECT_FALSE(test::PathExists(backup + ".undo"));
}

TEST_F(Restore, TheUndoTreeMustBeNewAndOutsideTheInstallation) {
  Make(1, 1);
  const std::string backup = Backup("backup", 1);
  fs::create_directory(dir_ / "taken");
  const FileTree before = test::TreeFileBytes(Bbs());
  struct Case {
    std::string undo;
    const char* says;
  };
  const std::vector<Case> cases = {
      {Node(1) + "/undo", "lies inside the installation"},
      {System() + "/MWORK/undo", "lies inside the installation"},
      {dir_ / "taken", "exists; the undo tree goes into a new directory"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunRestore({"--undo=" + c.undo, backup, Node(1)});
    EXPECT_EQ(r.exitCode, cli::kExitFailure) << c.undo;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
  }
  EXPECT_FALSE(test::PathExists(Node(1) + "/undo"));
}

TEST_F(Restore, ALinkOrAFifoInTheLiveTreeIsRefusedNotFollowed) {
  Make(1, 1);
  const std::string backup = Backup("backup", 1);
  const std::string outside = dir_ / "outside";
  Fill(outside, 0x5A, 100);
  struct Case {
    std::string path;
    bool fifo;
    const char* says;
  };
  const std::vector<Case> cases = {
      {Node(1) + "/NODE.DAT", false, "a symbolic link in the installation"},
      {Node(1) + "/NWORK/DOORS.TMP", true, "not a regular file in the installation"},
      {backup + "/system/MWORK/USERS.SPF", false, "a symbolic link or not a regular file in the backup"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> kept = ReadFileBytes(c.path);
    fs::remove(c.path);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else {
      fs::create_symlink(outside, c.path);
    }
    const FileTree before = test::TreeFileBytes(Bbs());
    const ProcessResult r = RunRestore({backup, Node(1)}, {{"KOVRA_WAIT_SECONDS", "0"}});
    EXPECT_EQ(r.exitCode, cli::kExitFailure) << c.path;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was restored"), std::string::npos) << r.err;
    EXPECT_EQ(test::TreeFileBytes(Bbs()), before) << c.path;
    EXPECT_EQ(ReadFileBytes(outside), std::vector<uint8_t>(100, 0x5A));
    EXPECT_FALSE(test::PathExists(backup + ".undo"));
    fs::remove(c.path);
    test::WriteFileBytes(c.path, kept);
  }
  // A node's NWORK that became a link to elsewhere, as a program run on the
  // node could make it: not followed either.
  const std::string elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::rename(Node(1) + "/NWORK", dir_ / "nwork.kept");
  fs::create_directory_symlink(elsewhere, Node(1) + "/NWORK");
  const ProcessResult r = RunRestore({backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find(Node(1) + "/NWORK: not a directory (a symbolic link)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(Restore, ALostNodeDirectoryIsMadeAndItsUndoRemovesItAgain) {
  Make(2, 1);
  const std::string backup = Backup("backup", 2);
  fs::remove_all(Node(2));
  const FileTree lost = test::TreeFileBytes(Bbs());
  const std::string undo = dir_ / "undo";
  ProcessResult r = RunRestore({"--undo=" + undo, backup, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("made directory " + Node(2) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("made directory " + Node(2) + "/NWORK\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFileBytes(Node(2) + "/NODE.DAT"), ReadFileBytes(backup + "/node2/NODE.DAT"));
  r = RunRestore({"--undo=" + std::string(dir_ / "undo2"), undo, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("removed directory " + Node(2) + " "), std::string::npos) << r.out;
  EXPECT_FALSE(test::PathExists(Node(2)));
  EXPECT_EQ(test::TreeFileBytes(Bbs()), lost);
  // Undoing the undo makes the node again.
  r = RunRestore({std::string(dir_ / "undo2"), Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(Node(2) + "/NODE.DAT"), ReadFileBytes(backup + "/node2/NODE.DAT"));
}

TEST_F(Restore, ANodeDirectoryThatIsALinkOfTheOperatorsLayoutIsRestoredInto) {
  Make(2, 1);
  const std::string backup = Backup("backup", 2);
  const std::string real = dir_ / "disk2-node2";
  fs::rename(Node(2), real);
  fs::create_directory_symlink(real, Node(2));
  PatchU16(real + "/NODE.DAT", 167, 77);
  const ProcessResult r = RunRestore({backup, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_TRUE(fs::is_symlink(Node(2)));
  EXPECT_EQ(ReadFileBytes(real + "/NODE.DAT"), ReadFileBytes(backup + "/node2/NODE.DAT"));
}

TEST_F(Restore, EachNameIsTheOneListedMatchedIgnoringCaseAndNeverReadThroughThePathRule) {
  Make(1, 1);
  const std::string backup = Backup("backup", 1);
  // A door program's file whose name the path rule would take for a path
  // two levels up: restored as that one name in NWORK, nowhere else.
  const std::string hostile = "..\\..\\SYSTEM\\SYSDAT1.DAT";
  Fill(backup + "/node1/NWORK/" + hostile, 0x44, 10);
  // The live files under other spellings: rewritten as they are named.
  fs::rename(Mwork("USERS.SPF"), Mwork("users.spf"));
  fs::rename(System() + "/MWORK", System() + "/mwork");
  PatchU16(System() + "/mwork/MCONF.DAT", 0, 0x4242);
  const std::vector<uint8_t> sysdat1 = ReadFileBytes(System() + "/SYSDAT1.DAT");
  ProcessResult r = RunRestore({backup, Node(1)});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(ReadFileBytes(Node(1) + "/NWORK/" + hostile), std::vector<uint8_t>(10, 0x44));
  EXPECT_EQ(ReadFileBytes(System() + "/SYSDAT1.DAT"), sysdat1);
  EXPECT_EQ(ReadFileBytes(System() + "/mwork/MCONF.DAT"),
            ReadFileBytes(backup + "/system/MWORK/MCONF.DAT"));
  EXPECT_TRUE(test::PathExists(System() + "/mwork/users.spf"));
  EXPECT_FALSE(test::PathExists(System() + "/mwork/USERS.SPF"));
  EXPECT_FALSE(test::PathExists(System() + "/MWORK"));
  // Two live names that match one ignoring case: which one the nodes reach
  // cannot be told, so nothing is restored.
  Fill(System() + "/mwork/Users.Spf", 0, 0);
  const FileTree before = test::TreeFileBytes(Bbs());
  r = RunRestore({backup, Node(1)});
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find("matches several names ignoring case"), std::string::npos) << r.err;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
}

TEST_F(Restore, AHoldNotGrantedPutsBackEverythingItHadReplaced) {
  Make(1, 1, {"JOE"});
  const std::string backup = Backup("backup", 1);
  ASSERT_EQ(RunProgram({KOVRA_SET, "-q", Node(1), "NODE.DAT", "1", "securityLevel=42"}).exitCode, cli::kExitSuccess);
  ASSERT_EQ(RunProgram({KOVRA_SET, "-q", Node(1), "SYSDAT1.DAT", "1", "bbsName=Changed"}).exitCode,
            cli::kExitSuccess);
  fs::remove(Node(1) + "/NWORK/DOORS.TMP");  // one file the restore makes
  const FileTree changed = test::TreeFileBytes(Bbs());
  ProcessResult r;
  {
    // SYSDAT1.DAT comes after the node's files and MWORK in the order of
    // the live paths: they are replaced and made first, then put back.
    test::LockHolder holder(System() + "/SYSDAT1.DAT", 0, 1);
    r = RunRestore({"--undo=" + std::string(dir_ / "undo"), backup, Node(1)},
                   {{"KOVRA_WAIT_SECONDS", "1"}});
  }
  EXPECT_EQ(r.exitCode, cli::kExitFailure);
  EXPECT_NE(r.err.find(System() + "/SYSDAT1.DAT: kept locked by another program"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("every file it had changed was put back"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("replaced "), std::string::npos) << r.out;
  EXPECT_EQ(test::TreeFileBytes(Bbs()), changed);
  EXPECT_FALSE(test::PathExists(System() + "/" + tools::kRestoreJournalName));
}

// Whichever write over the installation fails (the disk full part way into
// it), the restore puts back every file it had changed: the installation is
// byte for byte as before, and no journal is left.
TEST_F(Restore, ARestoreCutShortAtEveryFileInTurnLeavesTheInstallationAsBefore) {
  Make(2, 0);
  const std::string users = Mwork("USERS.DAT");
  Fill(users, 0x22, 3 << 20);
  const std::string backup = Backup("backup", 2);
  Fill(users, 0x11, 3 << 20);
  Patch(Node(2) + "/NODE.DAT", 0, {7, 7});
  fs::remove(Node(1) + "/NWORK/DOORS.TMP");
  const FileTree before = test::TreeFileBytes(Bbs());
  tools::Installation site;
  ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
  for (int cut = 1;; ++cut) {
    SCOPED_TRACE("cut at live file " + std::to_string(cut));
    test::ForwardingPlatform platform;
    std::vector<std::string> seen;
    platform.onWrite = [&](const std::string& path, int64_t, size_t) {
      if (path.rfind(Bbs() + "/", 0) != 0 ||
          std::find(seen.begin(), seen.end(), path) != seen.end()) {
        return;
      }
      seen.push_back(path);
      if (int(seen.size()) == cut) {
        platform.writeFault = test::Fault::Once(1, Status::NoSpace("write: No space left"));
        platform.writeFault.partial = 100;
      }
    };
    tools::RestoreOptions options;
    options.undoDir = dir_ / ("undo" + std::to_string(cut));
    tools::RestoreReport report;
    const Status s = tools::RestoreInstallation(backup, site, options, &report);
    if (platform.writeFault.fired == 0) {
      // Past the last file: the whole restore went through.
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_GT(cut, 10);
      break;
    }
    ASSERT_TRUE(s.IsNoSpace()) << s.message();
    // The journal is written before any file is touched: its failure stops
    // the restore with nothing to put back.
    // (It is made unnamed in the system directory, and named once whole.)
    const bool journal = seen.back().find(tools::kRestoreJournalName) != std::string::npos ||
                         seen.back() == System() + "/(unnamed)";
    if (!journal) {
      EXPECT_NE(s.message().find("every file it had changed was put back"), std::string::npos)
          << s.message();
      EXPECT_TRUE(report.rolledBack);
    }
    EXPECT_EQ(report.Restored(), 0);
    ASSERT_EQ(test::TreeFileBytes(Bbs()), before);
  }
}

// A restore killed at any moment leaves the installation as it was, or its
// journal, which kovra-check reports and the next kovra-restore rolls back
// to exactly the state before, or the restore finished. A few kills at
// moments spread over one whole run's length.
TEST_F(Restore, ARestoreKilledAtRandomMomentsIsRolledBackByTheNextRun) {
  Make(2, 0);
  const std::string users = Mwork("USERS.DAT");
  Fill(users, 0x22, 24 << 20);
  const std::string backup = Backup("backup", 2);
  Fill(users, 0x11, 24 << 20);
  Patch(Node(2) + "/NODE.DAT", 0, {7, 7});
  fs::remove(Node(1) + "/NWORK/DOORS.TMP");
  const FileTree before = test::TreeFileBytes(Bbs());
  const std::string journal = System() + "/" + tools::kRestoreJournalName;

  // One whole run, timed, and undone.
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunRestore({"-q", "--undo=" + std::string(dir_ / "whole"), backup, Node(1)});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  const FileTree restored = test::TreeFileBytes(Bbs());
  ASSERT_EQ(RunRestore({"-q", "--undo=" + std::string(dir_ / "whole-undo"),
                        std::string(dir_ / "whole"), Node(1)})
                .exitCode,
            cli::kExitSuccess);
  ASSERT_EQ(test::TreeFileBytes(Bbs()), before);

  std::mt19937 random(20270104);
  int cut = 0;
  for (int round = 0; round < 6; ++round) {
    const int at = int(random() % uint64_t(std::max<int64_t>(took, 10)));
    SCOPED_TRACE("killed after " + std::to_string(at) + " ms of " + std::to_string(took));
    const std::string undo = dir_ / ("killed" + std::to_string(round));
    r = RunProgram({KOVRA_RESTORE, "-q", "--undo=" + undo, backup, Node(1)}, {}, at);
    if (test::PathExists(journal)) {
      ++cut;
      const ProcessResult check = RunProgram({KOVRA_CHECK, Node(1)});
      EXPECT_NE(check.exitCode, cli::kExitSuccess);
      EXPECT_NE(check.out.find("a restore was cut short here"), std::string::npos) << check.out;
      r = RunRestore({backup, Node(1)});
      EXPECT_EQ(r.exitCode, cli::kExitFailure) << r.out << r.err;
      EXPECT_NE(r.err.find("was rolled back"), std::string::npos) << r.err;
      EXPECT_FALSE(test::PathExists(journal));
      ASSERT_EQ(test::TreeFileBytes(Bbs()), before);
      continue;
    }
    const FileTree now = test::TreeFileBytes(Bbs());
    ASSERT_TRUE(now == before || now == restored);
    if (now == restored) {
      ASSERT_EQ(RunRestore({"-q", "--undo=" + undo + "-back", undo, Node(1)}).exitCode,
                cli::kExitSuccess);
      ASSERT_EQ(test::TreeFileBytes(Bbs()), before);
    }
  }
  RecordProperty("killsThatLeftAJournal", cut);
}

}  // namespace
}  // namespace kovra
