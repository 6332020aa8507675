// The work a whole run costs, counted through the platform's hooks rather
// than timed: the listings of a backup, a restore and a check, the flushes
// of a backup and a restore, and the stat calls a check makes for each file,
// do not grow with the number of files an installation has; the command's
// start-up makes no more listings and stat calls than it makes now. (The
// times are in bench/compare.sh, group whole.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kovra/core/platform.h"
#include "kovra/core/posix_paths.h"
#include "kovra/installation.h"
#include "kit/forwarding_platform.h"
#include "cmd/tool_fixture.h"
#include "tools/backup.h"
#include "tools/check.h"
#include "tools/restore.h"
#include "tools/site.h"

namespace kovra {
namespace {

// statx calls of the path mapping, counted.
uint64_t statxCalls = 0;
int CountedStatx(int dirFd, const char* path, int flags, unsigned mask, struct statx* out) {
  ++statxCalls;
  return posix::RealPathSystemCalls().statx(dirFd, path, flags, mask, out);
}

// What one run cost.
struct Cost {
  int treeListings = 0;  // ListDirectory of the tree calls
  uint64_t scans = 0;    // listings read by the path mapping
  uint64_t statx = 0;    // stat calls of the path mapping
  int fileSyncs = 0;
  int directorySyncs = 0;
  int fileSystemSyncs = 0;
};

class RunCounts : public test::ToolTest {
 protected:
  // The installations lie on drive K: (the test's directory), so that no
  // directory above them (the system's temporary directory, which others
  // change all the time) is listed: the counts are the installation's own.
  void SetUp() override {
    test::ToolTest::SetUp();
    ::setenv("KOVRA_DRIVE_K", dir_.path().c_str(), 1);
    statxCalls = 0;
    posix::PathCalls().statx = CountedStatx;
  }
  void TearDown() override {
    ::unsetenv("KOVRA_DRIVE_K");
    posix::PathCalls() = posix::RealPathSystemCalls();
    ForgetPathScans();
    test::ToolTest::TearDown();
  }

  // An installation at dir_/NAME (K:\NAME) with one node and conferences
  // conferences, its SYSDAT2.DAT naming K:\NAME\SYSTEM, files more files in
  // the node's NWORK, aged past the listings' margin as an installation in
  // use is. Returns its host path.
  std::string Grown(const std::string& name, int conferences, int files) {
    const std::string root = dir_ / name;
    test::MakeInstallation(root, 1, conferences,
                           {"--quiet", "--system-dir-text=" + Drive(name) + "\\SYSTEM"});
    for (int i = 0; i < files; ++i) {
      char file[32];
      std::snprintf(file, sizeof file, "/node1/NWORK/W%05d.TMP", i);
      std::ofstream(root + file) << "door " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return root;
  }

  static std::string Drive(const std::string& name) { return "K:\\" + name; }

  // Runs fn with the counts zeroed and every listing forgotten.
  template <typename Fn>
  static Cost Counted(Fn fn) {
    ForgetPathScans();
    statxCalls = 0;
    test::ForwardingPlatform platform;
    fn();
    Cost c;
    c.treeListings = platform.listings;
    c.scans = GetPathScanStatistics().scans;
    c.statx = statxCalls;
    c.fileSyncs = platform.fileSyncs;
    c.directorySyncs = platform.directorySyncs;
    c.fileSystemSyncs = platform.fileSystemSyncs;
    return c;
  }
};

// A backup of 40 or 400 files in NWORK lists each directory as often, and
// flushes the whole copy with the same few calls: one flush of the file
// system before the manifest, the manifest's, one after it, the parent's.
TEST_F(RunCounts, ABackupListsAndFlushesAsOftenWhateverTheNumberOfFiles) {
  Cost costs[2];
  const int files[2] = {40, 400};
  for (int i = 0; i < 2; ++i) {
    const std::string name = "bbs" + std::to_string(i);
    const std::string root = Grown(name, 4, files[i]);
    tools::Installation site;
    ASSERT_TRUE(tools::FindInstallation(Drive(name) + "\\NODE1", {}, &site).ok());
    tools::BackupReport report;
    costs[i] = Counted([&] {
      const Status s = tools::BackupInstallation(site, root + ".copy", nullptr, &report);
      ASSERT_TRUE(s.ok()) << s.message();
    });
    EXPECT_GE(report.files, files[i]);
    EXPECT_TRUE(report.check.Clean());
  }
  EXPECT_EQ(costs[1].treeListings, costs[0].treeListings);
  // The path rule's listings (the check of the copy, the search for the
  // installation): a directory listed again for each file would add 360.
  // Directories of the test's own that change meanwhile (the copies made
  // beside the installation) may be listed a few times more.
  EXPECT_LT(costs[1].scans, costs[0].scans + 40) << costs[0].scans;
  for (const Cost& c : costs) {
    EXPECT_EQ(c.fileSystemSyncs, 2);
    EXPECT_EQ(c.fileSyncs, 1);  // the manifest
    EXPECT_EQ(c.directorySyncs, 1);  // DEST's parent, for the copy's name
  }
}

// A check of 8 or 80 conferences lists each directory as often, and maps
// each conference's file once: the stat calls it makes grow by as many per
// file as the file's path has directories to confirm, no more.
TEST_F(RunCounts, ACheckListsAsOftenAndMapsEachFileOnce) {
  Cost costs[2];
  const int conferences[2] = {8, 80};
  std::string roots[2];
  for (int i = 0; i < 2; ++i) {
    const std::string name = "bbs" + std::to_string(i);
    roots[i] = Grown(name, conferences[i], 0);
    tools::CheckReport report;
    costs[i] = Counted([&] {
      report = tools::CheckInstallation(Drive(name) + "\\SYSTEM", {Drive(name) + "\\NODE1"});
    });
    EXPECT_TRUE(report.Clean());
  }
  EXPECT_LT(costs[1].scans, costs[0].scans + 24) << costs[0].scans;
  // Each directory whose listing the path goes by (the drive's, BBS1,
  // SYSTEM, MWORK) is confirmed once per file, no more: one mapping of the
  // path for each file.
  const uint64_t perFile = (costs[1].statx - costs[0].statx) / 72;
  EXPECT_LE(perFile, 4u) << costs[1].statx << " against " << costs[0].statx;
}

// A restore of 40 or 400 files lists each directory as often.
TEST_F(RunCounts, ARestoreListsAsOftenWhateverTheNumberOfFiles) {
  Cost costs[2];
  const int files[2] = {40, 400};
  for (int i = 0; i < 2; ++i) {
    const std::string name = "bbs" + std::to_string(i);
    const std::string root = Grown(name, 4, files[i]);
    tools::Installation site;
    ASSERT_TRUE(tools::FindInstallation(Drive(name) + "\\NODE1", {}, &site).ok());
    tools::BackupReport backup;
    ASSERT_TRUE(tools::BackupInstallation(site, root + ".copy", nullptr, &backup).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tools::RestoreOptions options;
    options.undoDir = root + ".undo";
    tools::RestoreReport report;
    costs[i] = Counted([&] {
      const Status s = tools::RestoreInstallation(root + ".copy", site, options, &report);
      ASSERT_TRUE(s.ok()) << s.message();
    });
    EXPECT_TRUE(report.liveCheck.Clean());
  }
  EXPECT_EQ(costs[1].treeListings, costs[0].treeListings);
  // A directory listed again for each file would add 360 or more.
  EXPECT_LT(costs[1].scans, costs[0].scans + 90) << costs[0].scans;
}

// The command's start (the system files opened, then the node's record
// file) on an installation reached by a drive letter, so that the count
// does not depend on where the test's directory lies: each directory on
// the way listed once, and the stat calls no more than today's.
TEST_F(RunCounts, TheCommandsStartMakesNoMoreListingsAndStatCallsThanToday) {
  Grown("bbs", 4, 0);
  ASSERT_TRUE(SetSystemDir("K:\\BBS\\SYSTEM"));
  ASSERT_TRUE(SetNodeDir("K:\\BBS\\NODE1"));
  const Cost c = Counted([] {
    OpenSystemFiles();
    nodeFile.OpenDefault();
    CloseAllStreams();
  });
  // K: itself, BBS, SYSTEM, MWORK, NODE1.
  EXPECT_LE(c.scans, 5u);
  EXPECT_LE(c.statx, 34u);
}

}  // namespace
}  // namespace kovra
