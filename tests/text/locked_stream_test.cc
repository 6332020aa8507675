/*
 * Checks that a locked stream call holds the whole file around its one operation and has its
 * output in the file before the lock goes back. The fixture writes a file, opens it as a stream
 * and reads it back by path, past the stream's own buffer. The lock statistics, reset by the base
 * SetUp, show how often a lock was tried and how often the wait ran out. A lock held elsewhere
 * must leave stream and file as they were, while an empty file, or ShareLoaded at 0, means no lock
 * is taken.
 */
#include "kovra/text/locked_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

using test::LockHolder;
using test::ProbeLock;

// In another process: the file's bytes as they are right now.
std::string ContentsSeenElsewhere(const std::string& path) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "(no pipe)";
  const int pid = test::ForkChild([&] {
    ::close(pipeEnds[0]);
    // Has to happen in a child: with classic locks, a process that closes one descriptor of a file
    // loses all its locks on that file, so reading here in the parent would drop the very lock
    // under test.
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const bool sent =
        ::write(pipeEnds[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return sent ? 0 : 1;
  });
  ::close(pipeEnds[1]);
  std::string seen;
  char buffer[256];
  // Reads to the end before waiting for the child, which would block in write if its output filled
  // the pipe. The end comes because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
    seen.append(buffer, size_t(n));
  ::close(pipeEnds[0]);
  test::WaitChild(pid);
  return seen;
}

class LockedStreamTest : public test::LibraryTest {
 protected:
  // Each call rewrites the same path, so a test that loops over cases closes its stream before the
  // next Open.
  Stream* Open(const std::string& bytes, const char* mode = "r+b") {
    path_ = dir_ / "shared.txt";
    test::WriteFileBytes(path_, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return ShareOpen(path_.c_str(), mode, ShareMode::kDenyNone);
  }
  // Opens and closes the file in this process, which would drop classic locks held by it; call it
  // between locked calls, not during one.
  std::string Contents() const {
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path_);
    return std::string(bytes.begin(), bytes.end());
  }
  std::string path_;
};

// Run once more with classic locks, as every CrossProcess suite is.
using LockedStreamCrossProcess = LockedStreamTest;

TEST_F(LockedStreamCrossProcess, EachCallLocksOnceAndDoesItsOperation) {
  // The length is spelled out because of the NUL inside: 9 bytes of first line, then ab, NUL, c
  // and newline, then rest, 18 in all.
  Stream* s = Open(std::string("line one\nab\0c\nrest", 18));
  ASSERT_NE(s, nullptr);
  char line[80];
  EXPECT_EQ(LockedGetc(s), 'l');
  EXPECT_EQ(LockedGets(line, sizeof line, s), line);
  EXPECT_STREQ(line, "ine one\n");
  // Size 1 has room for the terminator alone, so the call succeeds with an empty string and reads
  // nothing. Size 0 has no room even for that: the result is null and the buffer stays as it was.
  EXPECT_EQ(LockedGets(line, 1, s), line);
  EXPECT_STREQ(line, "");
  std::strcpy(line, "untouched");
  EXPECT_EQ(LockedGets(line, 0, s), nullptr);
  EXPECT_STREQ(line, "untouched");
  EXPECT_EQ(LockedGets(line, 3, s), line);
  EXPECT_STREQ(line, "ab");
  // 9 bytes of the first line plus the two of "ab"; the NUL is still unread.
  EXPECT_EQ(s->Tell(), 11);
  // Five calls, five attempts: the one with size 0 takes the lock too.
  EXPECT_EQ(GetLockStatistics().attempts, 5u);

  ASSERT_EQ(s->Seek(0, kSeekEnd), 0);
  // Only the low byte is stored, and it comes back as 255, not sign-extended to -1, which would
  // read as a failure.
  EXPECT_EQ(LockedPutc(int16_t(0x1ff), s), 0xff);
  EXPECT_EQ(LockedPutc('!', s), '!');
  EXPECT_GE(LockedPuts("xy", s), 0);
  EXPECT_EQ(LockedPrintf(s, "%d-%s", 42, "z"), 4);
  // 18 bytes plus 1, 1, 2 and 4 written make 26. The stream is still open, so the calls themselves
  // have brought their output to the file.
  EXPECT_EQ(Contents(), std::string("line one\nab\0c\nrest\xff!xy42-z", 26));
  ASSERT_EQ(s->Seek(0, kSeekEnd), 0);
  EXPECT_EQ(LockedGetc(s), -1);
  EXPECT_EQ(LockedGets(line, sizeof line, s), nullptr);
  // Six more calls since the count of five; the two that meet the end of the file lock like the
  // others, and Seek adds nothing.
  EXPECT_EQ(GetLockStatistics().attempts, 11u);
  EXPECT_EQ(GetLockStatistics().busy, 0u);
  CloseStream(s);

  EXPECT_EQ(LockedGetc(nullptr), -1);
  EXPECT_EQ(LockedPuts("x", nullptr), -1);
}

// max counts characters without the terminator, so the buffer needs max + 1 bytes. A NUL met
// before max is reached is consumed: "ab\0c" leaves the stream at 3 with max 10, but at 2 with max
// 2, where the NUL stays unread.
TEST_F(LockedStreamCrossProcess, ReadString) {
  struct Case {
    std::string file;
    uint16_t max;
    std::string string;  // what the buffer holds afterwards
    long position;       // where the stream is afterwards
  } cases[] = {
      {std::string("ab\0c", 4), 10, "ab", 3},
      {std::string("ab\0c", 4), 1, "a", 1},
      {std::string("ab\0c", 4), 2, "ab", 2},
      {std::string("ab\0c", 4), 0, "", 0},
      {std::string("\0ab", 3), 5, "", 1},
      // The file ends first: the string ends with the file's last byte.
      {"abc", 10, "abc", 3},
      {"abc", 3, "abc", 3},
      {"abc", 2, "ab", 2},
      {"", 10, "", 0},
      {std::string("\xff\xfe\0", 3), 10, "\xff\xfe", 3},
  };
  for (const Case& c : cases) {
    Stream* s = Open(c.file, "rb");
    ASSERT_NE(s, nullptr);
    // The bytes the call may use, and 8 more as a guard. With "ab\0c" and max 10 that makes 19
    // bytes, of which 3 to 18 must still be 'x' afterwards, so padding after the terminator is
    // caught as well as an overrun.
    std::vector<char> buffer(size_t(c.max) + 1 + 8, 'x');
    const char* end = LockedReadString(buffer.data(), c.max, s);
    EXPECT_EQ(std::string(buffer.data()), c.string)
        << testing::PrintToString(c.file) << " max " << c.max;
    // The result points at the terminator, not past it.
    EXPECT_EQ(end, buffer.data() + c.string.size());
    EXPECT_EQ(s->Tell(), c.position);
    for (size_t i = c.string.size() + 1; i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 'x') << "byte " << i << " written";
    }
    CloseStream(s);
  }
}

// While the operation runs, the whole file is locked against another process;
// what it writes is in the file, as another process sees it, before the lock
// is given back.
TEST_F(LockedStreamCrossProcess, WholeFileHeldAndOutputWrittenBeforeTheUnlock) {
  test::ForwardingPlatform platform;
  const std::string original = "0123456789";
  struct Case {
    const char* name;
    std::function<void(Stream*)> call;
    std::string after;  // the file once the call is done; empty for reads
  } cases[] = {
      {"LockedGetc", [](Stream* s) { EXPECT_EQ(LockedGetc(s), '0'); }, ""},
      {"LockedGets",
       [](Stream* s) {
         char b[8];
         EXPECT_NE(LockedGets(b, 8, s), nullptr);
       },
       ""},
      {"LockedReadString",
       [](Stream* s) {
         char b[8];
         LockedReadString(b, 7, s);
       },
       ""},
      {"LockedPutc", [](Stream* s) { EXPECT_EQ(LockedPutc('P', s), 'P'); }, "P123456789"},
      {"LockedPuts", [](Stream* s) { EXPECT_EQ(LockedPuts("abc", s), 0); }, "abc3456789"},
      {"LockedPrintf", [](Stream* s) { EXPECT_EQ(LockedPrintf(s, "<%d>", 7), 3); },
       "<7>3456789"},
  };
  for (const Case& c : cases) {
    Stream* s = Open(original);
    ASSERT_NE(s, nullptr);
    int transfers = 0, refused = 0, unlocks = 0;
    std::string atUnlock;
    // Runs before each read or write.
    const auto transfer = [&](const std::string&, int64_t, size_t) {
      ++transfers;
      // The last byte of the range is held as well as the first.
      if (ProbeLock(path_, 0) == 1 && ProbeLock(path_, 9) == 1) ++refused;
    };
    platform.onRead = transfer;
    platform.onWrite = transfer;
    platform.onUnlock = [&](const std::string&, int64_t offset, int64_t length) {
      ++unlocks;
      // The writes overlay the start of the file and leave its size at 10, so this range is the
      // whole file before and after the call.
      EXPECT_EQ(offset, 0);
      EXPECT_EQ(length, 10);
      atUnlock = ContentsSeenElsewhere(path_);
    };
    c.call(s);
    // The hooks refer to locals of this turn and must not outlive them; clearing them here also
    // keeps the transfers of CloseStream out of the counts.
    platform.onRead = nullptr;
    platform.onWrite = nullptr;
    platform.onUnlock = nullptr;
    // Without a transfer the next check would compare 0 with 0 and prove nothing.
    EXPECT_GE(transfers, 1) << c.name;
    EXPECT_EQ(refused, transfers) << c.name << " ran without the whole file held";
    EXPECT_EQ(unlocks, 1) << c.name;
    EXPECT_EQ(atUnlock, c.after.empty() ? original : c.after) << c.name;
    CloseStream(s);
  }
}

TEST_F(LockedStreamCrossProcess, LockHeldElsewhereFailsEveryCallWithoutTouchingTheStream) {
  Stream* s = Open("abcdefgh\n");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->Seek(2, kSeekSet), 0);
  {
    // Byte 7 lies outside bytes 2 to 4, which "XYZ" would overwrite, so those writes fail only if
    // the lock covers more than they touch.
    LockHolder other(path_, 7, 1);  // any one byte of the file
    char line[16] = "untouched";
    EXPECT_EQ(LockedGetc(s), -1);
    EXPECT_EQ(LockedPutc('X', s), -1);
    EXPECT_EQ(LockedGets(line, sizeof line, s), nullptr);
    EXPECT_STREQ(line, "untouched");
    EXPECT_EQ(LockedPuts("XYZ", s), -1);
    EXPECT_EQ(LockedPrintf(s, "%s", "XYZ"), -1);
    // Unlike LockedGets, which returns null and leaves the buffer alone, this call returns the
    // buffer with an empty string, so its result alone does not tell a timeout from an empty read.
    EXPECT_EQ(LockedReadString(line, 10, s), line);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(GetLockStatistics().timeouts, 6u);
    EXPECT_EQ(s->Tell(), 2);
    EXPECT_EQ(Contents(), "abcdefgh\n");
  }
  // The stream goes on from position 2: 'c' is read, and "XY", written with no Seek between,
  // replaces bytes 3 and 4.
  EXPECT_EQ(LockedGetc(s), 'c');
  EXPECT_EQ(LockedPuts("XY", s), 0);
  EXPECT_EQ(Contents(), "abcXYfgh\n");
}

TEST_F(LockedStreamCrossProcess, NoLockOnAnEmptyFileOrWithoutLocking) {
  Stream* s = Open("");
  ASSERT_NE(s, nullptr);
  {
    // Covers offsets the file does not have yet. The calls below still pass while it is empty,
    // without a single attempt at a lock.
    LockHolder other(path_, 0, 100);
    EXPECT_EQ(LockedGetc(s), -1);
    EXPECT_EQ(LockedPuts("hello", s), 0);
    EXPECT_EQ(Contents(), "hello");
    EXPECT_EQ(GetLockStatistics().attempts, 0u);

    // Now the file is not empty, and the other node's lock counts.
    EXPECT_EQ(LockedPuts("!", s), -1);
    // Switches locking off, so the same write now succeeds although the other lock is still held.
    ShareLoaded = 0;
    EXPECT_EQ(LockedPuts("!", s), 0);
    ASSERT_EQ(s->Seek(0, kSeekSet), 0);
    EXPECT_EQ(LockedGetc(s), 'h');
    EXPECT_EQ(GetLockStatistics().timeouts, 1u) << "only the one wait that ran out";
  }
  EXPECT_EQ(Contents(), "hello!");
}

TEST_F(LockedStreamCrossProcess, FileOfTwoGigabytesOrMoreIsLockedWhole) {
  path_ = dir_ / "big.txt";
  // The last byte is at offset 2147483657, past 2147483647, the largest a signed 32-bit offset can
  // hold. A range cut to that size would miss the lock on it, and LockedGetc would succeed.
  const int64_t length = (int64_t(1) << 31) + 10;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "x", 1, 0), 1);
  // Extends the file without writing the bytes between, which read as zeros.
  ASSERT_EQ(::ftruncate(fd, off_t(length)), 0);
  ::close(fd);
  Stream* s = ShareOpen(path_.c_str(), "r+b", ShareMode::kDenyNone);
  ASSERT_NE(s, nullptr);
  {
    LockHolder other(path_, length - 1, 1);
    EXPECT_EQ(LockedGetc(s), -1);
    EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  }
  EXPECT_EQ(LockedGetc(s), 'x');
}

}  // namespace
}  // namespace kovra
