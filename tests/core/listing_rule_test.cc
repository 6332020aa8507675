// When a remembered directory listing may stand in for reading the directory
// again: the rule on its own, and the mapping driven through its system-call
// table with file systems, stamps and a clock of the test's choosing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/posix_paths.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "support.h"

namespace kovra {
namespace {

using posix::DirectoryStamp;
using posix::ListingFacts;
using posix::MountIdentity;

constexpr uint64_t kExt4 = 0xEF53;
constexpr uint64_t kTmpfs = 0x01021994;
constexpr uint64_t kNfs = 0x6969;
constexpr uint64_t kOverlayfs = 0x794C7630;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kChanged = 1000 * kSecond + 500 * kMs;  // both times of Settled()

// A directory on ext4, last changed at 1000.5 s, on an identified mount.
DirectoryStamp Settled() {
  DirectoryStamp s;
  s.device = 0x801;
  s.inode = 4242;
  s.mountIdentity = MountIdentity::kUnique;
  s.mountId = 0x80000021;
  s.mtimeSeconds = s.ctimeSeconds = 1000;
  s.mtimeNanoseconds = s.ctimeNanoseconds = 500000000;
  return s;
}

TEST(ListingRule, RemembersOnlySettledFineStampsOnAnIdentifiedTrustedMount) {
  struct Case {
    const char* what;
    void (*change)(ListingFacts&);
    bool remember;
  } cases[] = {
      {"settled for a second", [](ListingFacts&) {}, true},
      {"on tmpfs", [](ListingFacts& f) { f.fileSystemType = kTmpfs; }, true},
      {"mount id of an older kernel",
       [](ListingFacts& f) { f.stamp.mountIdentity = MountIdentity::kReusable; }, true},
      {"changed 101 ms before",
       [](ListingFacts& f) { f.listingBeganNs = kChanged + 100 * kMs + 1; }, true},
      {"changed exactly the margin before",
       [](ListingFacts& f) { f.listingBeganNs = kChanged + 100 * kMs; }, false},
      {"changed 50 ms before",
       [](ListingFacts& f) { f.listingBeganNs = kChanged + 50 * kMs; }, false},
      {"changed after the listing began",
       [](ListingFacts& f) { f.listingBeganNs = 1000 * kSecond; }, false},
      {"ctime recent, mtime old",
       [](ListingFacts& f) {
         f.stamp.mtimeSeconds = 10;
         f.listingBeganNs = kChanged + 50 * kMs;
       },
       false},
      {"mtime recent, ctime old (set ahead by hand)",
       [](ListingFacts& f) { f.stamp.mtimeSeconds = 1001; }, false},
      {"mtime set a million years ahead",
       [](ListingFacts& f) { f.stamp.mtimeSeconds = int64_t(1) << 45; }, false},
      {"mtime set far back",
       [](ListingFacts& f) { f.stamp.mtimeSeconds = -(int64_t(1) << 45); }, true},
      {"listing began before 1970, changed before that",
       [](ListingFacts& f) {
         f.stamp.mtimeSeconds = f.stamp.ctimeSeconds = -10;
         f.listingBeganNs = -5 * kSecond - 300 * kMs;
       },
       true},
      {"listing began before 1970, changed 50 ms before",
       [](ListingFacts& f) {
         f.stamp.mtimeSeconds = f.stamp.ctimeSeconds = -10;  // -9.5 s
         f.listingBeganNs = -9 * kSecond - 450 * kMs;
       },
       false},
      {"whole-second stamps, long settled",
       [](ListingFacts& f) {
         f.stamp.mtimeNanoseconds = f.stamp.ctimeNanoseconds = 0;
         f.wholeSecondStamps = true;
         f.listingBeganNs = 5000 * kSecond;
       },
       false},
      {"NFS", [](ListingFacts& f) { f.fileSystemType = kNfs; }, false},
      {"overlayfs", [](ListingFacts& f) { f.fileSystemType = kOverlayfs; }, false},
      {"unknown kind", [](ListingFacts& f) { f.fileSystemType = 0; }, false},
      {"mount not identified",
       [](ListingFacts& f) { f.stamp.mountIdentity = MountIdentity::kUnknown; }, false},
  };
  for (const Case& c : cases) {
    ListingFacts facts;
    facts.stamp = Settled();
    facts.wholeSecondStamps = false;
    facts.fileSystemType = kExt4;
    facts.listingBeganNs = kChanged + kSecond;
    c.change(facts);
    EXPECT_EQ(posix::MayRememberListing(facts), c.remember) << c.what;
  }
}

TEST(ListingRule, ReusesOnlyTheSameDirectoryOnTheSameMountWithTheSameTimes) {
  struct Case {
    const char* what;
    void (*change)(DirectoryStamp&);
    bool reuse;
  } cases[] = {
      {"unchanged", [](DirectoryStamp&) {}, true},
      {"mtime a nanosecond on", [](DirectoryStamp& s) { ++s.mtimeNanoseconds; }, false},
      {"ctime a nanosecond on", [](DirectoryStamp& s) { ++s.ctimeNanoseconds; }, false},
      {"ctime a second on", [](DirectoryStamp& s) { ++s.ctimeSeconds; }, false},
      {"another inode", [](DirectoryStamp& s) { ++s.inode; }, false},
      {"another device", [](DirectoryStamp& s) { ++s.device; }, false},
      // A file system mounted in turn at one place may get the same anonymous
      // device number; its mount is another one.
      {"another mount, same device", [](DirectoryStamp& s) { ++s.mountId; }, false},
      {"mount id now of the reusable kind",
       [](DirectoryStamp& s) { s.mountIdentity = MountIdentity::kReusable; }, false},
      {"mount no longer identified",
       [](DirectoryStamp& s) { s.mountIdentity = MountIdentity::kUnknown; }, false},
  };
  for (const Case& c : cases) {
    DirectoryStamp now = Settled();
    c.change(now);
    EXPECT_EQ(posix::MayReuseListing(Settled(), now), c.reuse) << c.what;
  }
  DirectoryStamp unknown = Settled();
  unknown.mountIdentity = MountIdentity::kUnknown;
  EXPECT_FALSE(posix::MayReuseListing(unknown, unknown));
}

TEST(ListingRule, WholeSecondStampsAreThoseWithoutNanoseconds) {
  DirectoryStamp s = Settled();
  EXPECT_FALSE(posix::WholeSecondStamps(s));
  s.mtimeNanoseconds = 0;
  EXPECT_FALSE(posix::WholeSecondStamps(s));
  s.ctimeNanoseconds = 0;
  EXPECT_TRUE(posix::WholeSecondStamps(s));
}

// What the fake system calls report in place of the file system's own: its
// kind, directory times that never move (as on a file system whose stamps
// cannot tell two changes apart), a clock long past them, and the mount.
struct FakeFileSystem {
  uint64_t type = kExt4;
  int64_t nanoseconds = 0;  // of both directory times; 0: whole seconds
  enum Mount { kSame, kReusableId, kChangesEveryCall, kNone } mount = kSame;
  uint64_t calls = 0;
};
FakeFileSystem fake;

int FakeStatx(int dirFd, const char* path, int flags, unsigned mask, struct statx* out) {
  if (posix::RealPathSystemCalls().statx(dirFd, path, flags, mask, out) != 0) return -1;
  out->stx_mtime.tv_sec = out->stx_ctime.tv_sec = 1000;
  out->stx_mtime.tv_nsec = out->stx_ctime.tv_nsec = uint32_t(fake.nanoseconds);
  constexpr unsigned kUnique = 0x4000U;
  switch (fake.mount) {
    case FakeFileSystem::kSame:
      break;
    case FakeFileSystem::kReusableId:
      out->stx_mask &= ~kUnique;
      out->stx_mask |= STATX_MNT_ID;
      break;
    case FakeFileSystem::kChangesEveryCall:
      out->stx_mnt_id += ++fake.calls;
      break;
    case FakeFileSystem::kNone:
      out->stx_mask &= ~(kUnique | STATX_MNT_ID);
      break;
  }
  return 0;
}

int FakeFstatfs(int fd, struct statfs* out) {
  if (posix::RealPathSystemCalls().fstatfs(fd, out) != 0) return -1;
  out->f_type = static_cast<decltype(out->f_type)>(fake.type);
  return 0;
}

int FakeClock(clockid_t clock, struct timespec* now) {
  if (clock != CLOCK_REALTIME)
    return posix::RealPathSystemCalls().clock_gettime(clock, now);
  now->tv_sec = 5000;
  now->tv_nsec = 0;
  return 0;
}

class ListingsThroughTheCallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_ / "bbs");
    std::ofstream(dir_ / "bbs/SYSDAT2.DAT") << "sys";
    ::setenv("KOVRA_DRIVE_K", dir_.path().c_str(), 1);
    ForgetPathScans();
    fake = FakeFileSystem();
    posix::PathCalls().statx = FakeStatx;
    posix::PathCalls().fstatfs = FakeFstatfs;
    posix::PathCalls().clock_gettime = FakeClock;
  }
  void TearDown() override {
    posix::PathCalls() = posix::RealPathSystemCalls();
    ForgetPathScans();
    ::unsetenv("KOVRA_DRIVE_K");
  }
  static uint64_t Scans() { return GetPathScanStatistics().scans; }

  test::TempDir dir_;
};

// Another program makes Node.dat after this one found no node record; the
// directory's stamps stay as they were. A listing kept from before would let
// the create make an empty NODE.DAT beside Node.dat. Where the rule may trust
// the stamps (fine, settled, an identified trusted mount) the listing is used
// again, which shows that the fake stamps are what the cache goes by.
TEST_F(ListingsThroughTheCallTable, AStaleListingNeverMakesACaseTwin) {
  struct Case {
    const char* what;
    FakeFileSystem fs;
    bool reused;
  } cases[] = {
      {"whole-second ext4", {kExt4, 0, FakeFileSystem::kSame, 0}, false},
      {"whole-second tmpfs", {kTmpfs, 0, FakeFileSystem::kSame, 0}, false},
      {"fine NFS", {kNfs, 5, FakeFileSystem::kSame, 0}, false},
      {"fine overlayfs", {kOverlayfs, 5, FakeFileSystem::kSame, 0}, false},
      {"fine ext4, mount unknown", {kExt4, 5, FakeFileSystem::kNone, 0}, false},
      {"fine ext4, remounted in between",
       {kExt4, 5, FakeFileSystem::kChangesEveryCall, 0},
       false},
      {"fine ext4", {kExt4, 5, FakeFileSystem::kSame, 0}, true},
      {"fine ext4, older kernel's mount id",
       {kExt4, 5, FakeFileSystem::kReusableId, 0},
       true},
  };
  const char* const kNode = "K:\\BBS\\NODE.DAT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetPathScans();
    std::filesystem::remove(dir_ / "bbs/Node.dat");
    fake = c.fs;
    ASSERT_TRUE(PosixPlatform().Locate(kNode).IsNotFound());
    const uint64_t scans = Scans();
    if (c.reused) {
      EXPECT_TRUE(PosixPlatform().Locate(kNode).IsNotFound());
      EXPECT_EQ(Scans(), scans) << "the listing was read again";
      continue;
    }
    std::ofstream(dir_ / "bbs/Node.dat") << "node";
    Status why;
    Stream* s = ShareOpen(kNode, kCreateMode, ShareMode::kDenyNone, &why);
    ASSERT_NE(s, nullptr) << why.message();
    char text[8] = {};
    EXPECT_EQ(s->Read(text, 1, 4), 4u);
    CloseStream(s);
    EXPECT_STREQ(text, "node");
    EXPECT_FALSE(test::PathExists(dir_ / "bbs/NODE.DAT")) << "a twin was created";
    EXPECT_GT(Scans(), scans);
  }
}

}  // namespace
}  // namespace kovra
