// kovra-backup: a copy taken while another process keeps writing records
// has every record whole; the layout and the times are kept; a destination
// inside the installation is refused by identity, whatever its spelling;
// hostile names and entries are copied by their own names or only noted;
// no mode is widened; a full disk stops the run, saying what it did.
#include "tools/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kovra/core/share.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "tool_cli.h"
#include "cmd/tool_fixture.h"
#include "tools/backup_manifest.h"
#include "tools/site.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunProgram;

// Runs backups of a small installation under the test's directory, either as the program or in
// process where a test must hook the platform.
class Backup : public test::ToolTest {
 public:  // the tables of cases reach the fixture through a reference
  std::string Dir() const { return dir_.path(); }
  // While dest_ is empty the copy goes to "copy"; a test that sets dest_ moves this path too, so
  // the callbacks in the tables look where that round's backup went.
  std::string Copy() const { return dest_.empty() ? dir_ / "copy" : dest_; }
  std::string Outside(const std::string& name) const { return dir_ / ("outside/" + name); }
  std::string dest_;

 protected:
  // Seconds and nanoseconds go into one number so that a copy that rounds the time is caught; -1
  // stands for a file that cannot be read by stat.
  static int64_t ModTimeNs(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
};

TEST_F(Backup, CopiesEveryRecordWholeWhileAnotherProcessWrites) {
  Make(1, 0);
  constexpr int kRecords = 2000;
  const std::string users = Mwork("USERS.DAT");
  Resize(users, int64_t(kRecords) * 1024);
  // The writer fills one record at a time with one byte value, in two halves
  // under one hold of the record: a copy that did not hold the file would
  // catch records with two values.
  int ready[2], stop[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(stop), 0);
  const int writer = test::ForkChild([&] {
    ::close(ready[0]);
    ::close(stop[1]);
    Stream* stream = ShareOpen(users.c_str(), "r+b", ShareMode::kDenyNone);
    if (stream == nullptr) return 2;
    std::vector<uint8_t> half(512);
    for (uint32_t n = 0;; ++n) {
      const int64_t offset = int64_t(n * 7919u % kRecords) * 1024;
      std::fill(half.begin(), half.end(), uint8_t(n % 251 + 1));
      {
        const RangeHold hold = HoldRange(stream, offset, 1024, LockMode::kExclusive);
        if (!hold.ok()) return 3;
        for (int part = 0; part < 2; ++part) {
          size_t done = 0;
          stream->Seek(offset + part * 512, kSeekSet);
          if (!LockedTransfer(stream, half.data(), 1, 512, true, &done).ok()) return 4;
        }
      }
      if (n == 200 && ::write(ready[1], "r", 1) != 1) return 5;
      struct timeval none = {0, 0};
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(stop[0], &fds);
      if (n > 200 && ::select(stop[0] + 1, &fds, nullptr, nullptr, &none) > 0) return 0;
    }
  });
  ::close(ready[1]);
  ::close(stop[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const ProcessResult r = RunProgram({KOVRA_BACKUP, "--quiet", Node(1), dir_ / "copy"});
  ::close(stop[1]);
  EXPECT_EQ(test::WaitChild(writer), 0);
  ::close(ready[0]);
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;

  const std::vector<uint8_t> copy =
      test::ReadFileBytes(dir_ / "copy/system/MWORK/USERS.DAT");
  ASSERT_EQ(copy.size(), size_t(kRecords) * 1024);
  int torn = 0;
  for (int rec = 0; rec < kRecords; ++rec) {
    const auto begin = copy.begin() + rec * 1024;
    if (std::count(begin, begin + 1024, *begin) != 1024) ++torn;
  }
  EXPECT_EQ(torn, 0);
}

TEST_F(Backup, HoldsTheWholeFileSoARecordAcrossTwoReadsCannotChangeBetweenThem) {
  // USERS.SPM's 13-byte records do not divide the copy's 1 MiB reads: record
  // 80660 has 9 bytes in the first read and 4 in the second. Another process
  // tries to rewrite it between the two reads.
  Make(1, 1);
  const std::string spm = Mwork("USERS.SPM");
  // Bytes, not a hole: holes are not read.
  test::WriteFileBytes(spm, std::vector<uint8_t>(13 * 100000, 1));
  // Rounds 1 MiB down to a record boundary: 1048576 / 13 is 80659, and 80659 * 13 is 1048567, nine
  // bytes before the second read starts.
  const int64_t straddling = (int64_t(1) << 20) / 13 * 13;
  int go[2], answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  // The child waits for "g", tries to lock the record for writing, and answers "w" if it got the
  // lock and rewrote the record or "r" if it was refused.
  const int other = test::ForkChild([&] {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) return 2;
    const int fd = ::open(spm.c_str(), O_RDWR);
    const bool locked = test::SetOfdLock(fd, F_WRLCK, straddling, 13);
    if (locked) {
      const std::vector<uint8_t> record(13, 0xEE);
      if (::pwrite(fd, record.data(), 13, straddling) != 13) return 3;
    }
    return ::write(answer[1], locked ? "w" : "r", 1) == 1 ? 0 : 4;
  });
  char told = 0;
  {
    // The backup runs in this process, not as a program, so that these hooks see its locks and
    // reads.
    test::ForwardingPlatform platform;
    // Between the reads: before the second one locks anything of its own
    // (a copy without the hold), or else as it reads.
    auto between = [&](const std::string& path, int64_t offset) {
      // Both hooks can arrive at this offset; told is still 0 only the first time, so the exchange
      // happens once and the second hook does not wait for another answer.
      if (told == 0 && offset == (int64_t(1) << 20) && path == spm) {
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        // Waiting for the answer here keeps the second read back until the other process has made
        // its attempt.
        EXPECT_EQ(::read(answer[0], &told, 1), 1);
      }
    };
    platform.onLock = [&](const std::string& path, int64_t offset, int64_t) {
      between(path, offset);
    };
    platform.onRead = [&](const std::string& path, int64_t offset, size_t) {
      between(path, offset);
    };
    tools::Installation site;
    ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
    tools::BackupReport report;
    const Status s = tools::BackupInstallation(site, dir_ / "copy", nullptr, &report);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  EXPECT_EQ(test::WaitChild(other), 0);
  EXPECT_EQ(told, 'r') << "the other process could write while the file was copied";
  const std::vector<uint8_t> copy =
      test::ReadFileBytes(dir_ / "copy/system/MWORK/USERS.SPM");
  ASSERT_EQ(copy.size(), size_t(13 * 100000));
  // The record must still be thirteen bytes of 1; a rewrite between the reads would leave 0xEE in
  // its last four.
  EXPECT_EQ(std::count(copy.begin() + straddling, copy.begin() + straddling + 13, 1), 13);
  for (const int fd : {go[0], go[1], answer[0], answer[1]}) ::close(fd);
}

TEST_F(Backup, KeepsTheLayoutAndTheTimesAndChecksTheCopy) {
  Make(2, 2, {"ANN"});
  const std::string node = Node(2) + "/NODE.DAT";
  struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, node.c_str(), old, 0), 0);
  test::WriteFileBytes(Mwork("M0001.TXT"), {'h', 'i'});  // a conference file
  fs::create_directories(System() + "/FILES");           // not the installation's
  test::WriteFileBytes(System() + "/FILES/BIG.ZIP", {1});

  const ProcessResult r = RunProgram({KOVRA_BACKUP, Node(1), dir_ / "copy"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_NE(r.out.find("kovra-backup: copied 19 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the copy checks clean"), std::string::npos) << r.out;
  for (const char* file :
       {"system/SYSDAT1.DAT", "system/MWORK/USERS.IDX", "system/MWORK/M0001.TXT",
        "node1/SYSDAT2.DAT", "node2/NODE.DAT", "node2/NWORK/DOORS.TMP"}) {
    SCOPED_TRACE(file);
    const std::string from = Bbs() + "/" + file,
                      to = dir_ / (std::string("copy/") + file);
    EXPECT_EQ(test::ReadFileBytes(to), test::ReadFileBytes(from));
    EXPECT_EQ(ModTimeNs(to), ModTimeNs(from));
  }
  EXPECT_EQ(ModTimeNs(dir_ / "copy/node2/NODE.DAT"), 1000000000123456789);
  EXPECT_FALSE(test::PathExists(dir_ / "copy/system/FILES"));

  // Damage in the original is in the copy, and its check says so.
  Resize(Mwork("USERS.SPM"), 1);
  const ProcessResult damaged = RunProgram({KOVRA_BACKUP, Node(1), dir_ / "copy2"});
  EXPECT_EQ(damaged.exitCode, cli::kExitDamage);
  EXPECT_NE(
      damaged.out.find((dir_ / "copy2/system/MWORK/USERS.SPM") + ", record 1: damage"),
      std::string::npos)
      << damaged.out;
  EXPECT_NE(damaged.out.find("the copy has DAMAGE"), std::string::npos) << damaged.out;
}

TEST_F(Backup, CopiesALinkedFileWhereTheLinkIs) {
  Make(1, 1);
  // Placed by its target, the file would go to copy/../elsewhere: outside
  // the copy, onto the target itself here.
  fs::create_directories(dir_ / "elsewhere");
  test::WriteFileBytes(dir_ / "elsewhere/REAL.TXT", {'h', 'i'});
  fs::create_symlink(dir_ / "elsewhere/REAL.TXT", Mwork("NOTES.TXT"));

  const ProcessResult r = RunProgram({KOVRA_BACKUP, "--quiet", Node(1), dir_ / "copy"});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  EXPECT_EQ(test::ReadFileBytes(dir_ / "copy/system/MWORK/NOTES.TXT"),
            std::vector<uint8_t>({'h', 'i'}));
  EXPECT_FALSE(fs::is_symlink(dir_ / "copy/system/MWORK/NOTES.TXT"));
  EXPECT_FALSE(test::PathExists(dir_ / "copy/elsewhere"));
}

TEST_F(Backup, RefusesADestinationInsideTheInstallationOrNotEmpty) {
  Make(1, 1);
  fs::create_symlink(Node(1), dir_ / "link");
  fs::create_directories(dir_ / "full");
  test::WriteFileBytes(dir_ / "full/x", {1});
  struct Case {
    std::string dest;
    std::string reason;
  };
  const Case cases[] = {
      // A host path as typed: no such directory on the host.
      {Bbs() + "/SYSTEM/MWORK/copy", "cannot be made"},
      {dir_ / "link/copy", "lies inside the installation"},            // through a link
      {Node(1) + "/../system/copy", "lies inside the installation"},
      {dir_ / "full", "not empty"},
      {dir_ / "full/x", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const ProcessResult r = RunProgram({KOVRA_BACKUP, Node(1), c.dest});
    EXPECT_EQ(r.exitCode, cli::kExitFailure);
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(test::PathExists(System() + "/copy"));
  EXPECT_FALSE(test::PathExists(Node(1) + "/copy"));
}


// Every entry below root: its kind and, for a regular file, its bytes.
std::map<std::string, std::string> Snapshot(const std::string& root,
                                            const std::string& skip = "") {
  std::map<std::string, std::string> entries;
  // With an error code the walk ends at the first failure instead of throwing.
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string path = it->path().string();
    // A prefix test. Callers pass the destination with a slash at its end, so the directory itself
    // stays in the map and what is below it does not.
    if (!skip.empty() && path.rfind(skip, 0) == 0) {
      it.disable_recursion_pending();
      continue;
    }
    // Links are recorded as links and not followed, so a link to a device is not read.
    const fs::file_status st = it->symlink_status();
    std::string what = std::to_string(int(st.type())) + " " +
                       std::to_string(int(st.permissions()));
    // Reading regular files alone also keeps the snapshot from opening the FIFO, which would block
    // and would set off the watch that case relies on.
    if (st.type() == fs::file_type::regular) {
      const std::vector<uint8_t> b = test::ReadFileBytes(path);
      what += ' ';
      what.append(b.begin(), b.end());
    }
    // Keys keep their leading slash, as in "/node1/NODE.DAT", so the same key can be appended to
    // the root of another tree.
    entries[path.substr(root.size())] = what;
  }
  return entries;
}

// Looks at a link itself unless follow is set. The value for failure has bits outside 07777, so it
// cannot be taken for a mode.
uint32_t ModeOf(const std::string& path, bool follow = false) {
  struct stat st;
  const int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 ? uint32_t(st.st_mode & 07777) : 0xFFFFFFFF;
}

std::string Text(const std::string& path) {
  const std::vector<uint8_t> b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

bool HasNote(const tools::BackupReport& report, const std::string& path,
             const std::string& what) {
  for (const std::string& note : report.notes) {
    // Both parts must stand in the same note; a path in one and a reason in another do not count.
    if (note.find(path) != std::string::npos && note.find(what) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One hostile arrangement of the installation: what is made before the
// backup, and what must hold of its outcome beyond what holds for all.
struct Arrangement {
  const char* name;
  std::function<void(Backup&)> make;
  std::function<void(Backup&, const tools::BackupReport&)> verify;
  // A row that gives no destination gets this one.
  std::string dest = "copy";  // below the test's directory
};

TEST_F(Backup, HostileArrangementsAreCopiedByTheirOwnNamesOrOnlyNoted) {
  int opened = -1;  // an inotify descriptor watching for opens
  const Arrangement arrangements[] = {
      {"a name that the path rule reads as a way out",
       [](Backup& t) {
         test::WriteFileBytes(t.Node(1) + "/NWORK/..\\..\\..\\outside\\SECRET.TXT",
                              {'d', 'e', 'c', 'o', 'y'});
       },
       [](Backup& t, const tools::BackupReport& r) {
         const std::string name = "/node1/NWORK/..\\..\\..\\outside\\SECRET.TXT";
         EXPECT_EQ(Text(t.Copy() + name), "decoy");
         EXPECT_TRUE(HasNote(r, "SECRET.TXT", "holds a backslash")) << r.notes.size();
       }},
      {"twins that differ in case",
       [](Backup& t) {
         test::WriteFileBytes(t.Mwork("log.txt"), {'l'});
         test::WriteFileBytes(t.Mwork("LOG.TXT"), {'U'});
       },
       [](Backup& t, const tools::BackupReport& r) {
         EXPECT_EQ(Text(t.Copy() + "/system/MWORK/log.txt"), "l");
         EXPECT_EQ(Text(t.Copy() + "/system/MWORK/LOG.TXT"), "U");
         EXPECT_TRUE(HasNote(r, "MWORK/log.txt", "differs from LOG.TXT only in case"));
         EXPECT_TRUE(HasNote(r, "MWORK/LOG.TXT", "differs from log.txt only in case"));
       }},
      {"a set-uid program",
       [](Backup& t) {
         test::WriteFileBytes(t.Mwork("DOOR.EXE"), {'x'});
         ::chmod(t.Mwork("DOOR.EXE").c_str(), 06755);
       },
       [](Backup& t, const tools::BackupReport&) {
         EXPECT_EQ(ModeOf(t.Copy() + "/system/MWORK/DOOR.EXE"), 0755u);
       }},
      {"directories closed to others, one set-gid",
       [](Backup& t) {
         ::chmod((t.Node(1) + "/NWORK").c_str(), 0700);
         ::chmod(t.Node(1).c_str(), 02750);
       },
       [](Backup& t, const tools::BackupReport&) {
         EXPECT_EQ(ModeOf(t.Copy() + "/node1/NWORK"), 0700u);
         EXPECT_EQ(ModeOf(t.Copy() + "/node1"), 0750u);
       }},
      {"a FIFO no one writes",
       [&](Backup& t) {
         ASSERT_EQ(::mkfifo((t.Node(1) + "/NWORK/PIPE").c_str(), 0666), 0);
         ASSERT_GE(opened = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC), 0);
         ASSERT_GE(::inotify_add_watch(opened, (t.Node(1) + "/NWORK/PIPE").c_str(), IN_OPEN),
                   0);
       },
       [&](Backup& t, const tools::BackupReport& r) {
         EXPECT_TRUE(HasNote(r, "NWORK/PIPE", "not copied: a FIFO"));
         EXPECT_FALSE(test::PathExists(t.Copy() + "/node1/NWORK/PIPE"));
         char events[256];
         EXPECT_LT(::read(opened, events, sizeof events), 0) << "the FIFO was opened";
         ::close(opened);
       }},
      {"a link to a device",
       [](Backup& t) { fs::create_symlink("/dev/zero", t.Mwork("ZERO.DAT")); },
       [](Backup& t, const tools::BackupReport& r) {
         EXPECT_TRUE(HasNote(r, "MWORK/ZERO.DAT", "a link to a character device"));
         EXPECT_FALSE(test::PathExists(t.Copy() + "/system/MWORK/ZERO.DAT"));
       }},
      {"a link to a set-uid file outside",
       [](Backup& t) {
         test::WriteFileBytes(t.Outside("LINKED.TXT"), {'o', 'k'});
         ::chmod(t.Outside("LINKED.TXT").c_str(), 04640);
         fs::create_symlink(t.Outside("LINKED.TXT"), t.Mwork("NOTES.TXT"));
       },
       [](Backup& t, const tools::BackupReport&) {
         const std::string copy = t.Copy() + "/system/MWORK/NOTES.TXT";
         EXPECT_EQ(Text(copy), "ok");
         EXPECT_FALSE(fs::is_symlink(copy));
         EXPECT_EQ(ModeOf(copy), 0640u);
       }},
      {"a sparse file",
       [](Backup& t) {
         const int fd = ::open(t.Mwork("BIG.DAT").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(::pwrite(fd, "end", 3, 64 << 20), 3);
         ::close(fd);
       },
       [](Backup& t, const tools::BackupReport&) {
         const std::string copy = t.Copy() + "/system/MWORK/BIG.DAT";
         EXPECT_EQ(test::ReadFileBytes(copy), test::ReadFileBytes(t.Mwork("BIG.DAT")));
         struct stat st;
         ASSERT_EQ(::stat(copy.c_str(), &st), 0);
         EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(1) << 20);
       }},
      {"a destination spelt with .. and backslashes",
       [](Backup& t) { fs::create_directories(t.Dir() + "/decoy"); },
       [](Backup& t, const tools::BackupReport& r) {
         // One directory of that name, not the installation it spells by
         // the path rule.
         EXPECT_TRUE(fs::is_directory(t.Dir() + "/decoy\\..\\bbs/system/MWORK"));
         EXPECT_EQ(r.check.filesChecked > 0, true);
       },
       "decoy\\..\\bbs"},
  };
  for (const Arrangement& a : arrangements) {
    SCOPED_TRACE(a.name);
    fs::remove_all(Dir() + "/bbs");
    fs::remove_all(Dir() + "/outside");
    fs::remove_all(Copy());
    Make(1, 1);
    fs::create_directories(Dir() + "/outside");
    test::WriteFileBytes(Outside("SECRET.TXT"), {'S', 'E', 'C', 'R', 'E', 'T'});
    a.make(*this);
    dest_ = Dir() + "/" + a.dest;
    const auto before = Snapshot(Dir(), dest_ + "/");

    tools::BackupReport report;
    std::vector<std::string> reads;
    Status s;
    {
      test::ForwardingPlatform platform;
      platform.onRead = [&](const std::string& path, int64_t, size_t) {
        reads.push_back(path);
      };
      tools::Installation site;
      ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
      s = tools::BackupInstallation(site, dest_, nullptr, &report);
    }
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(report.check.Clean());
    EXPECT_TRUE(report.manifestWritten);
    a.verify(*this, report);

    // Nothing written outside DEST (DEST itself apart).
    auto after = Snapshot(Dir(), dest_ + "/");
    after.erase(dest_.substr(Dir().size()));
    EXPECT_EQ(after, before);
    // Nothing of outside read into the copy; no set-id or sticky bit; no
    // mode wider than its source's.
    // Appended, not operator+ with a literal first: GCC 12 warns falsely
    // (-Warray-bounds) about that at -O2.
    std::string manifest = "/";
    manifest += tools::kBackupManifestName;
    for (const auto& [place, what] : Snapshot(Copy())) {
      SCOPED_TRACE(place);
      // The manifest names the files copied, whatever their names hold.
      if (place != manifest) {
        EXPECT_EQ(what.find("SECRET"), std::string::npos);
      }
      const uint32_t mode = ModeOf(Copy() + place);
      EXPECT_EQ(mode & 07000, 0u);
      const uint32_t source = ModeOf(Bbs() + place, true);
      if (source != 0xFFFFFFFF) {
        EXPECT_EQ(mode & ~source, 0u);
      }
    }
    // The check read the copy (through DEST's descriptor), and nothing of
    // the installation once it had begun.
    const auto firstCheck = std::find_if(reads.begin(), reads.end(), [](const std::string& p) {
      return p.rfind("/proc/self/fd/", 0) == 0;
    });
    ASSERT_NE(firstCheck, reads.end());
    EXPECT_TRUE(std::none_of(firstCheck, reads.end(), [&](const std::string& p) {
      return p.rfind(Bbs() + "/", 0) == 0;
    }));
  }
}

TEST_F(Backup, AFullDiskStopsTheRunNamingTheFileAndLeavesNoManifest) {
  Make(1, 1);
  test::ForwardingPlatform platform;
  // The fifth write finds the disk full: a few files in, part way into one.
  platform.writeFault = test::Fault::Always(Status::NoSpace("No space left on device"), 5);
  tools::Installation site;
  ASSERT_TRUE(tools::FindInstallation(Node(1), {}, &site).ok());
  tools::BackupReport report;
  const Status s = tools::BackupInstallation(site, Copy(), nullptr, &report);
  EXPECT_TRUE(s.IsNoSpace()) << s.message();
  EXPECT_NE(s.message().find(Copy() + "/system/"), std::string::npos) << s.message();
  EXPECT_GT(report.files, 0);
  EXPECT_FALSE(report.manifestWritten);
  // Nothing that looks like a backup is left: the partial copy is taken away.
  EXPECT_FALSE(test::PathExists(Copy()));
  EXPECT_FALSE(test::PathExists(Dir() + "/.copy.partial-1"));
}

TEST_F(Backup, TheManifestSaysWhereTheCopyLies) {
  Make(2, 1);
  const ProcessResult r = RunProgram({KOVRA_BACKUP, "--quiet", Node(1), Copy()});
  ASSERT_EQ(r.exitCode, cli::kExitSuccess) << r.out << r.err;
  tools::BackupManifest manifest;
  ASSERT_TRUE(tools::ParseBackupManifest(Text(Copy() + "/" + tools::kBackupManifestName),
                                         &manifest)
                  .ok());
  EXPECT_EQ(manifest.source, Bbs());
  EXPECT_EQ(manifest.systemPlace, "system");
  EXPECT_EQ(manifest.nodePlaces, std::vector<std::string>({"node1", "node2"}));
  EXPECT_FALSE(test::PathExists(Copy() + "/" + tools::kBackupManifestName + ".new"));
}

TEST_F(Backup, ANoteOrAFailureNeverPrintsAControlByte) {
  Make(1, 1);
  ASSERT_EQ(::mkfifo((Node(1) + "/NWORK/\x1b]0;owned\x07").c_str(), 0666), 0);
  const ProcessResult r = RunProgram({KOVRA_BACKUP, "--quiet", Node(1), Copy()});
  EXPECT_EQ(r.exitCode, cli::kExitSuccess) << r.err;
  EXPECT_NE(r.out.find("NWORK/\\x1b]0;owned\\x07: not copied: a FIFO"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}
}  // namespace
}  // namespace kovra
