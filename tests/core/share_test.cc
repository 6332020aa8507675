// The share-aware primitives: the retrying open, range-locked transfers, holds
// that nest, and locking against other processes and other programs.
#include "core/share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit/forwarding_platform.h"
#include "support.h"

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

TEST_F(Share, OpenGivesUpAtOnceOnlyWhenWaitingCannotHelp) {
  ForwardingPlatform platform;
  const std::string missing = dir_ / "missing.dat";
  EXPECT_EQ(ShareOpen(missing.c_str(), "r+b", ShareMode::kDenyNone), nullptr);
  EXPECT_EQ(LastShareOpenStatus().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(platform.opens, 1);
  EXPECT_EQ(platform.sleeps, 0);

  const std::string present = MakeFile("present.dat", 10);
  EXPECT_EQ(ShareOpen(present.c_str(), "rx", ShareMode::kDenyNone), nullptr);
  EXPECT_EQ(platform.opens, 1) << "an unknown mode must not reach the system";

  // A file that another node keeps from us: every attempt, each followed by a
  // sleep, the last one too.
  platform.failOpensWith = ErrorKind::kAccess;
  platform.opens = 0;
  EXPECT_EQ(ShareOpen(present.c_str(), "r+b", ShareMode::kDenyNone), nullptr);
  EXPECT_EQ(platform.opens, 3);
  EXPECT_EQ(platform.sleeps, 3);
}

TEST_F(Share, ModesOpenCreateAndKeepAsStdioDoes) {
  const std::string path = MakeFile("modes.dat", 5, 'x');
  struct Case {
    const char* mode;
    bool opens;
    int64_t lengthAfter;
  } cases[] = {
      {"rb", true, 5}, {"r+b", true, 5}, {kCreateMode, true, 5},
      {"ab", true, 5}, {"wb", true, 0},
  };
  for (const Case& c : cases) {
    Stream* s = ShareOpen(path.c_str(), c.mode, ShareMode::kDenyNone);
    ASSERT_EQ(s != nullptr, c.opens) << c.mode;
    EXPECT_EQ(FileLength64(s), c.lengthAfter) << c.mode;
    CloseStream(s);
  }
  const std::string fresh = dir_ / "fresh.dat";
  EXPECT_EQ(ShareOpen(fresh.c_str(), "rb", ShareMode::kDenyNone), nullptr);
  Stream* created = ShareOpen(fresh.c_str(), kCreateMode, ShareMode::kDenyNone);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(FileLength(created), 0);
  CloseStream(created);
}

TEST_F(Share, TransfersLockOnlyWhenThereIsSomethingToLock) {
  const std::string path = MakeFile("t.dat", 64);
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  char buffer[64];
  EXPECT_EQ(LockedRead(buffer, 16, 0, s), 0);
  EXPECT_EQ(GetLockStatistics().attempts, 0u);
  EXPECT_EQ(LockedRead(buffer, 16, 2, s), 2);
  EXPECT_EQ(GetLockStatistics().attempts, 1u);
  EXPECT_EQ(s->Tell(), 32);

  ShareLoaded = 0;
  s->Seek(0, kSeekSet);
  EXPECT_EQ(LockedWrite("abcdefgh", 8, 1, s), 1);
  EXPECT_EQ(LockedRead(buffer, 8, 3, s), 3);
  EXPECT_EQ(GetLockStatistics().attempts, 1u);
  // A read past the end moves the whole items that are there.
  s->Seek(60, kSeekSet);
  EXPECT_EQ(LockedRead(buffer, 8, 1, s), 0);
  CloseStream(s);
}

// A lock one open file holds is refused to any other open file, in this
// process or another.
bool RangeIsFree(const std::string& path, int64_t offset, int64_t length) {
  Stream* other = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  const bool free = other->LockRange(offset, length) == LockAttempt::kLocked;
  CloseStream(other);
  return free;
}

TEST_F(Share, HoldsNestAndReleaseOnlyWhatNothingElseCovers) {
  const std::string path = MakeFile("hold.dat", 4096 * 3);
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  {
    RangeHold record(s, 4096, 4096);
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
      RangeHold overlap(s, 6000, 4096);
      ASSERT_TRUE(overlap.ok());
      EXPECT_FALSE(RangeIsFree(path, 8192, 100));
    }
    EXPECT_FALSE(RangeIsFree(path, 4096, 4096));
    EXPECT_TRUE(RangeIsFree(path, 8192, 100));
  }
  EXPECT_TRUE(RangeIsFree(path, 4096, 4096));

  // Closing the stream ends a hold that is still live; the hold must not
  // touch the stream afterwards.
  RangeHold orphan(s, 0, 10);
  ASSERT_TRUE(orphan.ok());
  CloseStream(s);
  orphan.Release();
  EXPECT_TRUE(RangeIsFree(path, 0, 10));
}

TEST_F(Share, ReadOnlyStreamsTakeSharedLocksThatStillExcludeWriters) {
  const std::string path = MakeFile("ro.dat", 100);
  Stream* reader = ShareOpen(path.c_str(), "rb", ShareMode::kDenyNone);
  Stream* reader2 = ShareOpen(path.c_str(), "rb", ShareMode::kDenyNone);
  RangeHold a(reader, 0, 100);
  RangeHold b(reader2, 0, 100);
  EXPECT_EQ(a.outcome(), LockOutcome::kLocked);
  EXPECT_EQ(b.outcome(), LockOutcome::kLocked);
  EXPECT_FALSE(RangeIsFree(path, 50, 10));
  a.Release();
  b.Release();
  CloseStream(reader);
  CloseStream(reader2);
}

// Another program holds bytes with a classic POSIX lock (Python's
// fcntl.lockf) for as long as a marker file exists.
class ForeignLock {
 public:
  ForeignLock(const std::string& path, int64_t offset, int64_t length,
              const std::string& marker)
      : marker_(marker) {
    test::WriteFileBytes(marker_, {});
    const std::string script =
        "import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], 'r+b')\n"
        "fcntl.lockf(f, fcntl.LOCK_EX, int(sys.argv[3]), int(sys.argv[2]), 0)\n"
        "print('locked', flush=True)\n"
        "while os.path.exists(sys.argv[4]): time.sleep(0.005)\n";
    const std::string command = "python3 -c \"" + script + "\" '" + path + "' " +
                                std::to_string(offset) + " " + std::to_string(length) +
                                " '" + marker_ + "'";
    pipe_ = ::popen(command.c_str(), "r");
    char line[32] = {};
    if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) return;
    locked_ = std::string(line) == "locked\n";
  }
  bool locked() const { return locked_; }
  void Release() {
    if (pipe_ == nullptr) return;
    std::remove(marker_.c_str());
    ::pclose(pipe_);
    pipe_ = nullptr;
  }
  ~ForeignLock() { Release(); }

 private:
  std::string marker_;
  FILE* pipe_ = nullptr;
  bool locked_ = false;
};

TEST_F(Share, AnotherProgramsLockMakesWritesWaitThenGiveUpWritingNothing) {
  if (std::system("python3 -c 'import fcntl' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  const std::string path = MakeFile("foreign.dat", 4096 * 2, 'o');
  ForeignLock foreign(path, 4096, 4096, dir_ / "marker");
  ASSERT_TRUE(foreign.locked());

  ForwardingPlatform platform;
  Stream* s = ShareOpen(path.c_str(), "r+b", ShareMode::kDenyNone);
  std::vector<char> bytes(4096, 'n');
  s->Seek(4096, kSeekSet);
  EXPECT_EQ(LockedWrite(bytes.data(), 4096, 1, s), 0);
  EXPECT_EQ(platform.sleeps, 3) << "waits by the retry policy, sleeping after each try";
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

TEST_F(Share, ReadsSeeOtherProcessesWritesAfterEverySeek) {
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

TEST_F(Share, WritesAreInTheFileBeforeTheCallReturns) {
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
