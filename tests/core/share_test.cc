// The share-aware primitives: the retrying open, range-locked transfers, holds
// that nest, and locking against other processes and other programs.
#include "kovra/core/share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "kit/lock_probe.h"
#include "support.h"
#include "kovra/text/locked_stream.h"
#include "kovra/text/text_reader.h"

namespace kovra {
namespace {

using test::ForwardingPlatform;

class Share : public test::LibraryTest {
 protected:
  std::string MakeFile(const std::string& name, size_t bytes, uint8_t fill = 0) {
    const std::string path = dir_ / name;
    test::WriteFileBytes(path, std::vector<uint8_t>(bytes, fill));
    return path;
  }
};

// Run once more with classic locks, as every CrossProcess suite is.
using ShareCrossProcess = Share;

TEST_F(ShareCrossProcess, OpenGivesUpAtOnceOnlyWhenWaitingCannotHelp) {
  ForwardingPlatform platform;
  platform.virtualTime = true;
  const std::string missing = dir_ / "missing.dat";
  Status why;
  EXPECT_EQ(ShareOpen(missing.c_str(), "r+b", ShareMode::kDenyNone, &why), nullptr);
  EXPECT_TRUE(why.IsNotFound()) << why.message();
  EXPECT_EQ(platform.opens, 1);
  EXPECT_EQ(platform.sleeps, 0);

  const std::string present = MakeFile("present.dat", 10);
  EXPECT_EQ(ShareOpen(present.c_str(), "rx", ShareMode::kDenyNone), nullptr);
  EXPECT_EQ(platform.opens, 1) << "an unknown mode must not reach the system";

  // No other process can end these: one try each.
  const Status once[] = {Status::PermissionDenied("open: Permission denied"),
                         Status::PermissionDenied("open: Read-only file system"),
                         Status::TooLong("open: File name too long"),
                         Status::Invalid("open: Too many levels of symbolic links"),
                         Status::Ambiguous("ambiguous path")};
  for (const Status& failure : once) {
    platform.openFault = test::Fault::Always(failure);
    platform.opens = platform.sleeps = 0;
    EXPECT_EQ(ShareOpen(present.c_str(), "r+b", ShareMode::kDenyNone, &why), nullptr);
    EXPECT_EQ(why.code(), failure.code());
    EXPECT_EQ(platform.opens, 1) << failure.message();
    EXPECT_EQ(platform.sleeps, 0) << failure.message();
  }

  // A busy file, or no descriptor free: polled until the budget (3 x 20 ms)
  // is spent, then given up.
  for (const Status& failure : {Status::Busy("open: Device or resource busy"),
                                Status::NoHandles("open: Too many")}) {
    platform.openFault = test::Fault::Always(failure);
    platform.opens = platform.sleeps = 0;
    platform.sleptMs = 0;
    EXPECT_EQ(ShareOpen(present.c_str(), "r+b", ShareMode::kDenyNone, &why), nullptr);
    EXPECT_EQ(why.code(), failure.code());
    EXPECT_GT(platform.opens, 3);
    EXPECT_EQ(platform.sleptMs, 60u);
  }
  // One that ends while the opener waits: the open succeeds at once after.
  platform.openFault = test::Fault::Once(1, Status::Busy("open: busy"));
  platform.opens = platform.sleeps = 0;
  Stream* s = ShareOpen(present.c_str(), "r+b", ShareMode::kDenyNone, &why);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform.opens, 2);
  EXPECT_EQ(platform.sleeps, 1);
  CloseStream(s);
}

TEST_F(ShareCrossProcess, APolicyOfNoAttemptsStillTriesOnce) {
  SetRetryPolicy({0, 0});
  EXPECT_EQ(GetRetryPolicy().attempts, 1);
  const std::string path = MakeFile("once.dat", 100, 'x');
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  char bytes[100];
  EXPECT_EQ(LockedRead(bytes, 100, 1, s), 1);
  EXPECT_EQ(LockedWrite(bytes, 100, 1, s), 1);
  CloseStream(s);
}

TEST_F(ShareCrossProcess, PermissionRefusedIsReportedAtOnce) {
  const std::string path = MakeFile("private.dat", 10);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Root may open anything, so the open runs as another user when the tests
  // run as root.
  const int child = test::ForkChild([&] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 3;
    SetRetryPolicy(RetryPolicy{});  // the installation's minute
    Status why;
    Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone, &why);
    if (s != nullptr) return 4;
    return why.IsPermissionDenied() ? 0 : 5;
  });
  EXPECT_EQ(test::WaitChild(child), 0) << "3: no setuid; 4: opened; 5: other failure";
}

// A lock one open file holds is refused to any other open file, in this
// process or another.
bool RangeIsFree(const std::string& path, int64_t offset, int64_t length) {
  Stream* other = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  const bool free = other->Locks().TryGrant(offset, length, LockMode::kExclusive,
                                            LockMode::kExclusive) == LockOutcome::kLocked;
  CloseStream(other);
  return free;
}

TEST_F(Share, HoldsNestAndReleaseOnlyWhatNothingElseCovers) {
  const std::string path = MakeFile("hold.dat", 4096 * 3);
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  {
    RangeHold record = HoldRange(s, 4096, 4096);
    ASSERT_EQ(record.outcome(), LockOutcome::kLocked);
    // Transfers inside the held record lock and unlock their own bytes.
    std::vector<char> bytes(4096, 'r');
    s->Seek(4096, kSeekSet);
    EXPECT_EQ(LockedWrite(bytes.data(), 4096, 1, s), 1);
    s->Seek(4096, kSeekSet);
    EXPECT_EQ(LockedRead(bytes.data(), 4096, 1, s), 1);
    EXPECT_FALSE(RangeIsFree(path, 4096, 4096)) << "an inner unlock released the hold";

    // A grant overlapping the hold gives back only its own part.
    {
      RangeHold overlap = HoldRange(s, 6000, 4096);
      ASSERT_TRUE(overlap.ok());
      EXPECT_FALSE(RangeIsFree(path, 8192, 100));
    }
    EXPECT_FALSE(RangeIsFree(path, 4096, 4096));
    EXPECT_TRUE(RangeIsFree(path, 8192, 100));
  }
  EXPECT_TRUE(RangeIsFree(path, 4096, 4096));

  // Closing the stream ends a hold that is still live; the hold must not
  // touch the stream afterwards.
  RangeHold orphan = HoldRange(s, 0, 10);
  ASSERT_TRUE(orphan.ok());
  CloseStream(s);
  orphan.Release();
  EXPECT_TRUE(RangeIsFree(path, 0, 10));
}

// What the stream transfers, the holds over them, the text reader's chunk
// and the whole-file operations lock, seen from another process at each
// read and write of a 40-byte file (probed over 48 bytes), opened for
// reading and writing or for reading only.
TEST_F(Share, EachStreamTransferLocksExactlyItsBytes) {
  DetectShare();
  ASSERT_EQ(ShareLoaded, 1);
  const auto runs = [](const std::string& map) { return test::FootprintRuns(map); };
  struct Case {
    const char* what;
    const char* mode;
    std::function<void(Stream*)> act;
    std::vector<std::string> atTransfers;
  } cases[] = {
      {"a read alone",
       "r+b",
       [](Stream* s) {
         char b[10];
         size_t n;
         (void)s->Seek(8, kSeekSet);
         EXPECT_TRUE(LockedTransfer(s, b, 5, 2, false, &n).ok());
       },
       {"8. 10x 30."}},
      {"a write alone",
       "r+b",
       [](Stream* s) {
         (void)s->Seek(39, kSeekSet);
         EXPECT_EQ(LockedWrite("ab", 1, 2, s), 2);
       },
       {"39. 2x 7."}},
      {"a read alone, read only",
       "rb",
       [](Stream* s) {
         char b[3];
         EXPECT_EQ(LockedRead(b, 3, 1, s), 1);
       },
       {"3s 45."}},
      {"a read that meets the end",
       "r+b",
       [](Stream* s) {
         char b[8];
         (void)s->Seek(36, kSeekSet);
         EXPECT_EQ(LockedRead(b, 8, 1, s), 0);
       },
       {"36. 8x 4."}},
      {"a write inside a shared hold",
       "r+b",
       [](Stream* s) {
         const RangeHold hold = HoldRange(s, 0, 20, LockMode::kShared);
         (void)s->Seek(4, kSeekSet);
         EXPECT_EQ(LockedWrite("abcd", 4, 1, s), 1);
         (void)s->Seek(4, kSeekSet);
         char b[4];
         EXPECT_EQ(LockedRead(b, 4, 1, s), 1);
       },
       {"4s 4x 12s 28.", "20s 28."}},
      {"a transfer running past a hold",
       "r+b",
       [](Stream* s) {
         const RangeHold hold = HoldRange(s, 0, 10);
         (void)s->Seek(6, kSeekSet);
         EXPECT_EQ(LockedWrite("abcdef", 6, 1, s), 1);
       },
       {"12x 36."}},
      {"the reader's chunk",
       "",
       [&](Stream*) {
         TextReader* reader = OpenTextReader((dir_ / "foot.txt").c_str());
         ASSERT_NE(reader, nullptr);
         EXPECT_EQ(ReaderGetChar(reader), 'o');
         CloseTextReader(reader);
       },
       {"40s 8."}},
      {"a whole-file operation",
       "r+b",
       [](Stream* s) { EXPECT_EQ(LockedPuts("tail", s), 0); },
       {"40x 8."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeFile("foot.txt", 40, 'o');
    ForwardingPlatform platform;
    Stream* stream = nullptr;
    if (c.mode[0] != '\0') {
      stream = ShareOpen(path.c_str(), c.mode, ShareMode::kDenyNone);
      ASSERT_NE(stream, nullptr);
    }
    std::vector<std::string> seen;
    const auto probe = [&](const std::string& host, int64_t, size_t) {
      seen.push_back(runs(test::LockFootprint(host, 0, 48)));
    };
    platform.onRead = probe;
    platform.onWrite = probe;
    c.act(stream);
    platform.onRead = platform.onWrite = nullptr;
    EXPECT_EQ(seen, c.atTransfers);
    EXPECT_EQ(runs(test::LockFootprint(path, 0, 48)), "48.") << "nothing stays locked";
    if (stream != nullptr) CloseStream(stream);
  }
}

TEST_F(Share, ReadOnlyStreamsTakeSharedLocksThatStillExcludeWriters) {
  const std::string path = MakeFile("ro.dat", 100);
  Stream* reader = ShareOpen(path.c_str(), "rb", ShareMode::kDenyNone);
  Stream* reader2 = ShareOpen(path.c_str(), "rb", ShareMode::kDenyNone);
  RangeHold a = HoldRange(reader, 0, 100);
  RangeHold b = HoldRange(reader2, 0, 100);
  EXPECT_EQ(a.outcome(), LockOutcome::kLocked);
  EXPECT_EQ(b.outcome(), LockOutcome::kLocked);
  EXPECT_FALSE(RangeIsFree(path, 50, 10));
  a.Release();
  b.Release();
  CloseStream(reader);
  CloseStream(reader2);
}

TEST_F(ShareCrossProcess, AnotherProgramsLockMakesWritesWaitThenGiveUpWritingNothing) {
  const std::string path = MakeFile("foreign.dat", 4096 * 2, 'o');
  // Another program's classic POSIX lock, as most programs take them.
  test::LockHolder foreign(path, 4096, 4096, test::LockHolder::kClassic);
  ASSERT_TRUE(foreign.held());

  ForwardingPlatform platform;
  platform.virtualTime = true;
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  std::vector<char> bytes(4096, 'n');
  s->Seek(4096, kSeekSet);
  EXPECT_EQ(LockedWrite(bytes.data(), 4096, 1, s), 0);
  EXPECT_EQ(platform.sleptMs, 60u) << "waits the policy's budget of 3 x 20 ms";
  EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  EXPECT_EQ(test::ReadFileBytes(path), std::vector<uint8_t>(8192, 'o'));
  // Bytes outside the foreign range stay free.
  s->Seek(0, kSeekSet);
  EXPECT_EQ(LockedWrite(bytes.data(), 4096, 1, s), 1);

  foreign.Release();
  s->Seek(4096, kSeekSet);
  EXPECT_EQ(LockedWrite(bytes.data(), 4096, 1, s), 1);
  CloseStream(s);
  EXPECT_EQ(test::ReadFileBytes(path), std::vector<uint8_t>(8192, 'n'));
}

TEST_F(ShareCrossProcess, ReadsSeeOtherProcessesWritesAfterEverySeek) {
  const std::string path = MakeFile("stale.dat", 512, 'a');
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  char first[256];
  ASSERT_EQ(LockedRead(first, 256, 1, s), 1);  // a buffered stream reads ahead here
  const int child = test::ForkChild([&] {
    const int fd = ::open(path.c_str(), O_RDWR);
    const std::vector<char> b(256, 'b');
    return ::pwrite(fd, b.data(), 256, 256) == 256 ? 0 : 1;
  });
  ASSERT_EQ(test::WaitChild(child), 0);
  char second[256];
  s->Seek(256, kSeekSet);
  ASSERT_EQ(LockedRead(second, 256, 1, s), 1);
  EXPECT_EQ(std::string(second, 256), std::string(256, 'b'));
  CloseStream(s);
}

TEST_F(ShareCrossProcess, WritesAreInTheFileBeforeTheCallReturns) {
  const std::string path = MakeFile("late.dat", 0);
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_EQ(LockedWrite("short record", 12, 1, s), 1);
  ASSERT_EQ(s->Putc('!'), '!');
  // No flush, no seek, no close: another process reads the file now.
  const int child = test::ForkChild([&] {
    char got[16] = {};
    const int fd = ::open(path.c_str(), O_RDONLY);
    return (::pread(fd, got, 13, 0) == 13 && std::memcmp(got, "short record!", 13) == 0)
               ? 0
               : 1;
  });
  EXPECT_EQ(test::WaitChild(child), 0);
  CloseStream(s);
}

}  // namespace
}  // namespace kovra
