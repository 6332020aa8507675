// Backups and installations arranged against the operator who runs
// kovra-backup and kovra-restore as root, the bytes planted by an
// unprivileged user (user 65534 owns what it plants): whatever the
// arrangement, nothing outside the installation or DEST is read into a copy
// or written, no file is reached through another user's link, nothing of
// another installation is restored without the flag, no mode is wider than
// the backup's, no hole is filled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/backup_manifest.h"
#include "tools/restore.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::ReadFileBytes;
using test::RunProgram;
using FileTree = std::map<std::string, std::vector<uint8_t>>;

// Serves as both user and group id. The number also stands as text in what several rows expect the
// tools to say, as in "owned by user 65534", so the two change together.
constexpr uid_t kPlanter = 65534;

// Every path the rows use lies below the test's own dir_, with the installation, the outside
// directory and the backup side by side. A place that climbs one level too high therefore lands on
// a sibling that the checks after each run look at.
class Hostile : public test::ToolTest {
 public:  // the table reaches the fixture through a reference
  std::string At(const std::string& name) const { return dir_ / name; }
  std::string Outside() const { return At("outside"); }
  std::string Backup() const { return At("backup"); }
  FileTree before_;  // the installation before the tool ran

  // A backup of the installation as it is now, at Backup().
  void TakeBackup() {
    // The tool then makes its destination itself, and nothing of an earlier backup is mixed into
    // this one.
    fs::remove_all(Backup());
    const ProcessResult r = RunProgram({KOVRA_BACKUP, "-q", Node(1), Backup()});
    // An ASSERT returns from this helper alone; the arrangement that called it goes on and still
    // gives its command line.
    ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  }
  // The manifest's text, edited by edit.
  void EditManifest(const std::function<void(std::string*)>& edit) {
    // The text passes through a string of explicit length, so a zero byte in it would survive the
    // edit. Only the manifest changes; the files it describes stay as the backup wrote them.
    const std::string path = Backup() + "/" + tools::kBackupManifestName;
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    std::string text(bytes.begin(), bytes.end());
    edit(&text);
    test::WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
  }
  static void Plant(const std::string& path, const std::string& bytes, mode_t mode) {
    // Removing first makes a new file instead of writing through whatever stood there, a link
    // included. The mode is set last, because a change of owner may clear set-id bits, and by
    // chmod, which the umask does not narrow.
    fs::remove(path);
    test::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(::chown(path.c_str(), kPlanter, kPlanter), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // The target comes first, as in symlink(2). The owner is changed with lchown: chown would follow
  // the link and give the target away, and the rows depend on the target staying root's.
  static void PlantLink(const std::string& target, const std::string& link) {
    fs::remove_all(link);
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), kPlanter, kPlanter), 0);
  }
  // Looks at a link itself, not at its target. The mask keeps the sticky and set-id bits beside
  // the nine permission bits. A path that cannot be looked at gives all ones, which equals no real
  // mode and also fails the test for set-id bits below.
  static uint32_t ModeOf(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? uint32_t(st.st_mode & 07777) : 0xFFFFFFFFu;
  }
  // One byte written in place, the file's holes left as they are.
  static void WriteByteAt(const std::string& path, off_t at, char byte) {
    // Opened without O_TRUNC, so the length and the blocks already laid out stay as they were.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, &byte, 1, at), 1);
    ::close(fd);
  }
  // The space allotted, not the length: st_blocks counts units of 512 bytes whatever the file
  // system's own block size, so a hole adds nothing.
  static int64_t DiskBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_blocks) * 512 : -1;
  }
};

// One arrangement and what must come of it. The test calls arrange, keeps a copy of the
// installation's files, runs the command, makes the checks common to all rows, and calls holds
// last. A row with nothing more to check leaves holds out.
struct Row {
  const char* name;
  // Arranges the installation and the backup; gives the tool's command line.
  std::function<std::vector<std::string>(Hostile&)> arrange;
  // When false, the exit code may be that of a failure or of damage, and the installation's files
  // must be unchanged byte for byte.
  bool succeeds;
  const char* says;  // in what the tool prints
  std::function<void(Hostile&)> holds = [](Hostile&) {};
};

TEST_F(Hostile, NoArrangementLeadsTheToolsOutsideTheInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  const std::vector<Row> rows = {
      {"an undo tree whose system place makes the live root the installation's parent",
       [](Hostile& t) {
         t.TakeBackup();
         fs::create_directories(t.Backup() + "/bbs");
         // With the system at bbs/system in the tree, a root worked out from the live system
         // directory comes out one level above the installation. There the saved
         // outside/SECRET.TXT would be the real root-only file.
         fs::rename(t.Backup() + "/system", t.Backup() + "/bbs/system");
         fs::create_directories(t.Backup() + "/outside");
         // Differs from the TOP in the real file, so a write that got through would show when the
         // outside directory is compared.
         test::WriteFileBytes(t.Backup() + "/outside/SECRET.TXT", {'P', 'W', 'N'});
         // Its source this installation's root, so that it passes for one of its own.
         t.EditManifest([&](std::string* m) {
           *m = "kovra-backup 1\nsource " + t.Bbs() + "\nsystem bbs/system\nnode outside\n"
                "undo-of x\nsaved outside/SECRET.TXT\n";
         });
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "not the same layout"},
      {"a node place that is \"..\" once read",
       [](Hostile& t) {
         t.TakeBackup();
         // The doubled backslash puts the four characters \x00 in the manifest, not a zero byte.
         // Decoded, they end a C string right after the two dots, so a comparison of the raw text
         // with ".." would not catch it.
         t.EditManifest([](std::string* m) { *m += "node ..\\x00\n"; });
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "no place below the backup's root"},
      {"two backup names for one live file",
       [](Hostile& t) {
         // The lower-case file is there before the backup and so is in it; the upper-case one is
         // added to the backup alone. The two need a file system that tells case apart.
         test::WriteFileBytes(t.Node(1) + "/NWORK/log.txt", {'l'});
         t.TakeBackup();
         test::WriteFileBytes(t.Backup() + "/node1/NWORK/LOG.TXT", {'L'});
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "the backup names it twice, as LOG.TXT and log.txt"},
      {"another user's file planted where the backup's belongs",
       [](Hostile& t) {
         t.TakeBackup();
         // Planted after the backup, so the foreign owner is the live file's alone. The comparison
         // after a refusal also proves that MINE is still there.
         Plant(t.Node(1) + "/NWORK/DOORS.TMP", "MINE", 0666);
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "NWORK/DOORS.TMP: owned by user 65534"},
      {"a live file whose mode lets every user in",
       [](Hostile& t) {
         // Taken before the mode is widened, so the 0666 in the message is the live file's and not
         // one the backup recorded.
         t.TakeBackup();
         ::chmod(t.Mwork("USERS.DAT").c_str(), 0666);
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "USERS.DAT: its mode 0666 lets every user read or write it"},
      {"another installation's backup",
       [](Hostile& t) {
         test::MakeInstallation(t.At("other"), 2, 0, {"--quiet"});
         fs::remove_all(t.Backup());
         // EXPECT and not ASSERT: an ASSERT returns no value, and this function must return the
         // command line.
         EXPECT_EQ(RunProgram({KOVRA_BACKUP, "-q", t.At("other") + "/node1", t.Backup()}).exitCode,
                   cli::kExitSuccess);
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       false, "a backup of another installation, the one at"},
      {"another installation's backup, taken deliberately",
       [](Hostile& t) {
         test::MakeInstallation(t.At("other"), 2, 0, {"--quiet"});
         fs::remove_all(t.Backup());
         EXPECT_EQ(RunProgram({KOVRA_BACKUP, "-q", t.At("other") + "/node1", t.Backup()}).exitCode,
                   cli::kExitSuccess);
         // The undo tree gets a fixed name because the check below has to restore from it.
         return std::vector<std::string>{KOVRA_RESTORE, "--other-installation",
                                         "--undo=" + t.At("undo"), t.Backup(), t.Node(1)};
       },
       true, "checks clean",
       [](Hostile& t) {
         // The node still names this installation's system directory, and
         // the undo, found through it, puts this installation back.
         const std::vector<uint8_t> sysdat2 = ReadFileBytes(t.Node(1) + "/SYSDAT2.DAT");
         // Reads the file's start as a C string, up to its first zero byte; the next line asks
         // only that it begins with this system directory.
         const std::string named(reinterpret_cast<const char*>(sysdat2.data()));
         EXPECT_EQ(named.rfind(t.System(), 0), 0u) << named;
         const ProcessResult undo = RunProgram({KOVRA_RESTORE, t.At("undo"), t.Node(1)});
         EXPECT_EQ(undo.exitCode, cli::kExitSuccess) << undo.out << undo.err;
         EXPECT_EQ(test::TreeFileBytes(t.Bbs()), t.before_);
       }},
      {"recorded owners and modes given back",
       [](Hostile& t) {
         const std::string doors = t.Node(1) + "/NWORK/DOORS.TMP";
         EXPECT_EQ(::chown(doors.c_str(), kPlanter, kPlanter), 0);
         ::chmod(doors.c_str(), 0640);
         // The backup has to fall between the two owners: it records 65534 and 0640, while the
         // live file then becomes root's with 0600. A restore that kept the live owner or mode
         // would fail the check.
         t.TakeBackup();
         // Narrower since, and root's: no one else can reach it meanwhile.
         EXPECT_EQ(::chown(doors.c_str(), 0, 0), 0);
         ::chmod(doors.c_str(), 0600);
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       true, "checks clean",
       [](Hostile& t) {
         struct stat st;
         ASSERT_EQ(::stat((t.Node(1) + "/NWORK/DOORS.TMP").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, kPlanter);
         EXPECT_EQ(st.st_gid, kPlanter);
         EXPECT_EQ(st.st_mode & 07777, 0640u);
       }},
      {"kovra-backup: another user's link in NWORK to a root-only file",
       [](Hostile& t) {
         // The tool runs as root and could read the target, so permissions alone would not stop
         // it; the differing owners of link and target do. One file left out still counts as
         // success here.
         PlantLink(t.Outside() + "/SECRET.TXT", t.Node(1) + "/NWORK/LINK.DAT");
         fs::remove_all(t.Backup());
         return std::vector<std::string>{KOVRA_BACKUP, t.Node(1), t.Backup()};
       },
       true, "LINK.DAT: not copied: a link of user 65534 to a file of user 0, not followed",
       [](Hostile& t) { EXPECT_FALSE(test::PathExists(t.Backup() + "/node1/NWORK/LINK.DAT")); }},
      {"kovra-backup: an NWORK that is another user's link to a root-only directory",
       [](Hostile& t) {
         fs::remove_all(t.Node(1) + "/NWORK");
         PlantLink(t.Outside(), t.Node(1) + "/NWORK");
         fs::remove_all(t.Backup());
         return std::vector<std::string>{KOVRA_BACKUP, t.Node(1), t.Backup()};
       },
       // The copy then lacks the node's NWORK, which its check reports.
       false, "NWORK: not copied: a link of user 65534 to a file of user 0, not followed",
       [](Hostile& t) { EXPECT_FALSE(test::PathExists(t.Backup() + "/node1/NWORK")); }},
      {"kovra-backup: DEST a link to a directory",
       [](Hostile& t) {
         fs::create_directory(t.At("elsewhere"));
         // Made by root and left root's, so the refusal is for being a link and not for its owner.
         fs::create_directory_symlink(t.At("elsewhere"), t.At("dest"));
         return std::vector<std::string>{KOVRA_BACKUP, t.Node(1), t.At("dest")};
       },
       false, "dest: a link",
       [](Hostile& t) { EXPECT_TRUE(fs::is_empty(t.At("elsewhere"))); }},
      {"kovra-backup: DEST another user's directory that anyone may write",
       [](Hostile& t) {
         // Left empty, so that only its owner and mode can be the reason for the refusal.
         fs::create_directory(t.At("dest"));
         EXPECT_EQ(::chown(t.At("dest").c_str(), kPlanter, kPlanter), 0);
         ::chmod(t.At("dest").c_str(), 0777);
         return std::vector<std::string>{KOVRA_BACKUP, t.Node(1), t.At("dest")};
       },
       false, "a directory that user 65534 owns with mode 0777",
       [](Hostile& t) { EXPECT_TRUE(fs::is_empty(t.At("dest"))); }},
      {"a sticky NWORK and a private node directory, lost and made again",
       [](Hostile& t) {
         ::chmod((t.Node(2) + "/NWORK").c_str(), 01777);
         ::chmod(t.Node(2).c_str(), 0700);
         t.TakeBackup();
         // Checked here as well, so that a sticky bit lost by the backup is not blamed on the
         // restore.
         EXPECT_EQ(ModeOf(t.Backup() + "/node2/NWORK"), 01777u);
         // The restore must make both directories anew and cannot take their modes from live ones.
         // Node 1 stays, since the installation is found through it.
         fs::remove_all(t.Node(2));
         return std::vector<std::string>{KOVRA_RESTORE, t.Backup(), t.Node(1)};
       },
       true, "checks clean",
       [](Hostile& t) {
         EXPECT_EQ(ModeOf(t.Node(2)), 0700u);
         EXPECT_EQ(ModeOf(t.Node(2) + "/NWORK"), 01777u);
       }},
      {"a sparse file, restored and kept in the undo tree",
       [](Hostile& t) {
         const std::string big = t.Node(1) + "/NWORK/BIG.BIN";
         test::WriteFileBytes(big, {});
         // Gives 64 MiB that are all hole; the byte written next, at offset 67108863, allots only
         // the end of the file. The backup then holds A and the undo tree B.
         fs::resize_file(big, 64 << 20);
         WriteByteAt(big, (64 << 20) - 1, 'A');
         t.TakeBackup();
         WriteByteAt(big, (64 << 20) - 1, 'B');
         return std::vector<std::string>{KOVRA_RESTORE, "--undo=" + t.At("undo"), t.Backup(),
                                         t.Node(1)};
       },
       true, "checks clean",
       [](Hostile& t) {
         const std::string big = t.Node(1) + "/NWORK/BIG.BIN";
         EXPECT_EQ(ReadFileBytes(big).back(), 'A');
         // A copy that filled the hole would take 64 MiB on disk, far above this 1 MiB limit.
         EXPECT_LT(DiskBytes(big), 1 << 20);
         EXPECT_LT(DiskBytes(t.At("undo") + "/node1/NWORK/BIG.BIN"), 1 << 20);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows share one directory, so a name that a new row makes beside the installation belongs in
    // this list, or it reaches the rows after it. A link among these is removed without touching
    // its target.
    for (const char* d : {"bbs", "outside", "other", "dest", "elsewhere", "undo"}) {
      fs::remove_all(At(d));
    }
    fs::remove_all(Backup());
    Make(2, 0);
    fs::create_directory(Outside());
    ::chmod(Outside().c_str(), 0700);
    test::WriteFileBytes(Outside() + "/SECRET.TXT", {'T', 'O', 'P'});
    ::chmod((Outside() + "/SECRET.TXT").c_str(), 0600);
    // Arranging changes the installation, so the copy used for comparison is taken after it and
    // before the tool runs.
    const std::vector<std::string> command = row.arrange(*this);
    const FileTree before = test::TreeFileBytes(Bbs());
    before_ = before;
    const ProcessResult r = RunProgram(command);
    // A refusal is an operational error; a backup that left a planted link
    // out reports its copy as damaged instead.
    if (row.succeeds) {
      EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
    } else {
      EXPECT_TRUE(r.exitCode == cli::kExitFailure || r.exitCode == cli::kExitDamage)
          << r.exitCode << r.out << r.err;
    }
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << r.err;
    if (!row.succeeds) {
      EXPECT_EQ(test::TreeFileBytes(Bbs()), before);
    }
    // Nothing written outside, nothing of it read into a copy.
    EXPECT_EQ(test::TreeFileBytes(Outside()),
              FileTree({{"SECRET.TXT", {'T', 'O', 'P'}}}));
    // Searches everything below the test's directory, backups and undo trees included, for a file
    // whose whole content is the secret's. The original is passed over by its prefix.
    for (const auto& [place, bytes] : test::TreeFileBytes(dir_.path())) {
      if (place.rfind("outside/", 0) == 0) continue;
      EXPECT_NE(std::string(bytes.begin(), bytes.end()), "TOP") << place;
    }
    // No set-id bit, and no journal, anywhere in the installation.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(Bbs())) {
      if (!e.is_symlink()) {
        // 06000 covers set-user-ID and set-group-ID but not the sticky bit, so an NWORK with mode
        // 01777 passes.
        EXPECT_EQ(ModeOf(e.path()) & 06000, 0u) << e.path();
      }
    }
    EXPECT_FALSE(test::PathExists(System() + "/" + tools::kRestoreJournalName));
    // Comes last because a row may run the tool again, as the undo of another installation's
    // backup does, and the checks above are about the first run.
    row.holds(*this);
  }
}

}  // namespace
}  // namespace kovra
