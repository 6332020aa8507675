#include "kovra/util/copy_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "kovra/core/share.h"
#include "kovra/core/stream.h"
#include "kit/forwarding_platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

using test::ProbeLock;

constexpr size_t kCopyChunk = kCopyChunkSize;
constexpr FileTime kSourceTime = {1234567890, 123456789};

// A file held in no storage: reading gives, at each offset, a byte that
// tells which chunk of the copier it belongs to; writing checks that the
// bytes arrive in order and hold that pattern, and only counts them.
class VirtualFile : public test::StubFile {
 public:
  VirtualFile(int64_t size, int64_t* written, bool* inOrder)
      : size_(size), written_(written), inOrder_(inOrder) {}
  static char Pattern(int64_t offset) {
    return char((offset / int64_t(kCopyChunk)) % 251);
  }

  Status ReadAt(int64_t offset, void* buffer, size_t n, size_t* done) override {
    const int64_t available =
        std::max<int64_t>(0, std::min<int64_t>(int64_t(n), size_ - offset));
    std::memset(buffer, Pattern(offset), size_t(available));
    *done = size_t(available);
    return Status::Ok();
  }
  Status WriteAt(int64_t offset, const void* buffer, size_t n, size_t* done) override {
    const char* bytes = static_cast<const char*>(buffer);
    if (offset != *written_ || bytes[0] != Pattern(offset) ||
        bytes[n - 1] != Pattern(offset)) {
      *inOrder_ = false;
    }
    *written_ += int64_t(n);
    *done = n;
    return Status::Ok();
  }
  Status Size(int64_t* size) override {
    *size = written_ ? *written_ : size_;
    return Status::Ok();
  }
  Status GetModTime(FileTime* time) override {
    *time = kSourceTime;
    return Status::Ok();
  }
  Status SetModTime(const FileTime& time) override {
    timeSet_ = time;
    return Status::Ok();
  }
  static FileTime timeSet_;

 private:
  int64_t size_;
  int64_t* written_;
  bool* inOrder_;
};
FileTime VirtualFile::timeSet_;

FileTime ModTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, int32_t(st.st_mtim.tv_nsec)};
}

void SetModTime(const std::string& path, const FileTime& time) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(time.seconds), time.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class CopyFileTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    source_ = dir_ / "source.dat";
    destination_ = dir_ / "copy.dat";
  }
  std::vector<uint8_t> MakeSource(size_t size) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random{unsigned(size)};
    for (uint8_t& b : bytes) b = uint8_t(random());
    test::WriteFileBytes(source_, bytes);
    SetModTime(source_, kSourceTime);
    return bytes;
  }
  // The destination exists beforehand, longer than any source here.
  std::vector<uint8_t> MakeOldDestination() {
    std::vector<uint8_t> old(3 * kCopyChunk, 'o');
    test::WriteFileBytes(destination_, old);
    SetModTime(destination_, {1000000000, 5});
    return old;
  }
  std::string Write(size_t n) const {
    return "write " + destination_ + " " + std::to_string(n);
  }

  test::ForwardingPlatform platform_;
  std::string source_, destination_;
};

TEST_F(CopyFileTest, CopiesInWholeChunksAndKeepsTheTimeToTheNanosecond) {
  struct Case {
    size_t size;
    std::vector<size_t> writes;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {kCopyChunk, {kCopyChunk}},
      {kCopyChunk + 1, {kCopyChunk, 1}},
      {2 * kCopyChunk, {kCopyChunk, kCopyChunk}},
  };
  // What happens to files, in order: "write <path> <size>", "time <path>".
  std::vector<std::string> events;
  platform_.onWrite = [&](const std::string& path, int64_t, size_t n) {
    events.push_back("write " + path + " " + std::to_string(n));
  };
  platform_.onSetModTime = [&](const std::string& path) {
    events.push_back("time " + path);
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = MakeSource(c.size);
    MakeOldDestination();
    events.clear();
    EXPECT_TRUE(CopyFileKeepingTime(source_.c_str(), destination_.c_str())) << c.size;
    EXPECT_TRUE(test::ReadFileBytes(destination_) == bytes) << c.size << " bytes";
    EXPECT_EQ(ModTime(destination_), kSourceTime) << c.size;
    EXPECT_EQ(ModTime(source_), kSourceTime);
    std::vector<std::string> expected;
    for (size_t n : c.writes) expected.push_back(Write(n));
    expected.push_back("time " + destination_);  // the last thing done to it
    EXPECT_EQ(events, expected) << c.size;
    EXPECT_EQ(FirstOpenStream(), nullptr) << "a stream was left open";
  }
  // A new destination is created.
  ASSERT_EQ(::unlink(destination_.c_str()), 0);
  EXPECT_TRUE(CopyFileKeepingTime(source_.c_str(), destination_.c_str()));
  EXPECT_EQ(ModTime(destination_), kSourceTime);
}

// Run once more with classic locks, as every CrossProcess suite is.
using CopyFileCrossProcess = CopyFileTest;

TEST_F(CopyFileCrossProcess, SourceThatCannotBeHadLeavesTheDestinationUntouched) {
  const std::vector<uint8_t> old = MakeOldDestination();
  const FileTime oldTime = ModTime(destination_);
  EXPECT_FALSE(CopyFileKeepingTime((dir_ / "missing.dat").c_str(), destination_.c_str()));
  EXPECT_EQ(test::ReadFileBytes(destination_), old);
  EXPECT_EQ(ModTime(destination_), oldTime);

  // A source that another node keeps locked for the whole wait.
  MakeSource(kCopyChunk + 10);
  {
    test::LockHolder other(source_, kCopyChunk + 5, 1);
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(CopyFileKeepingTime(source_.c_str(), destination_.c_str()));
  }
  EXPECT_EQ(GetLockStatistics().timeouts, 1u);
  EXPECT_EQ(test::ReadFileBytes(destination_), old);
  EXPECT_EQ(ModTime(destination_), oldTime);
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

// Whatever path names the source again, the copy is refused before the
// destination is opened, which would empty the source first.
TEST_F(CopyFileTest, CopyOntoItselfIsRefusedWhateverPathNamesIt) {
  const std::vector<uint8_t> bytes = MakeSource(100);
  SetModTime(source_, kSourceTime);
  const std::string sub = dir_ / "sub";
  std::filesystem::create_directory(sub);
  ASSERT_EQ(::symlink(source_.c_str(), (dir_ / "link.dat").c_str()), 0);
  ASSERT_EQ(::link(source_.c_str(), (dir_ / "hard.dat").c_str()), 0);
  const std::string same[] = {
      source_,
      dir_.path() + "/./source.dat",
      sub + "/../source.dat",
      dir_ / "link.dat",
      dir_ / "hard.dat",
      dir_.path() + "\\SOURCE.DAT",
  };
  for (const std::string& destination : same) {
    EXPECT_FALSE(CopyFileKeepingTime(source_.c_str(), destination.c_str()))
        << destination;
    EXPECT_EQ(test::ReadFileBytes(source_), bytes) << destination;
    EXPECT_EQ(ModTime(source_), kSourceTime) << destination;
  }
  // And the other way round: a source reached through the link.
  EXPECT_FALSE(CopyFileKeepingTime((dir_ / "link.dat").c_str(), source_.c_str()));
  EXPECT_EQ(test::ReadFileBytes(source_), bytes);
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

TEST_F(CopyFileTest, FailuresAfterTheDestinationIsOpenAreReported) {
  // Disk full at the second chunk: the destination keeps the first.
  const std::vector<uint8_t> bytes = MakeSource(2 * kCopyChunk + 3);
  MakeOldDestination();
  int writes = 0;
  platform_.onWrite = [&](const std::string& path, int64_t, size_t) {
    if (path == destination_ && ++writes == 2) {
      platform_.writeFault = test::Fault::Once(1, Status::NoSpace("injected: disk full"));
    }
  };
  EXPECT_FALSE(CopyFileKeepingTime(source_.c_str(), destination_.c_str()));
  EXPECT_TRUE(test::ReadFileBytes(destination_) ==
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + kCopyChunk));
  EXPECT_NE(ModTime(destination_), kSourceTime);
  platform_.onWrite = nullptr;
  platform_.writeFault = test::Fault();

  // The system refuses to set the time: every byte is there all the same.
  platform_.setModTimeFault =
      test::Fault::Always(Status::PermissionDenied("injected: not the owner"));
  EXPECT_FALSE(CopyFileKeepingTime(source_.c_str(), destination_.c_str()));
  EXPECT_TRUE(test::ReadFileBytes(destination_) == bytes);
  EXPECT_NE(ModTime(destination_), kSourceTime);
  platform_.setModTimeFault = test::Fault();

  // A destination that cannot be opened.
  EXPECT_FALSE(CopyFileKeepingTime(source_.c_str(), (dir_ / "no/such/dir.dat").c_str()));
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

// Other nodes may read the source while it is copied, but not write it.
TEST_F(CopyFileCrossProcess, SourceHeldAgainstWritersWhileItIsCopied) {
  MakeSource(2 * kCopyChunk);
  std::vector<int> writeProbes, readProbes;
  platform_.onWrite = [&](const std::string&, int64_t, size_t) {
    writeProbes.push_back(ProbeLock(source_, 2 * kCopyChunk - 1, F_WRLCK));
    readProbes.push_back(ProbeLock(source_, 0, F_RDLCK));
  };
  EXPECT_TRUE(CopyFileKeepingTime(source_.c_str(), destination_.c_str()));
  EXPECT_EQ(writeProbes, (std::vector<int>{1, 1}));
  EXPECT_EQ(readProbes, (std::vector<int>{0, 0}));
  EXPECT_EQ(ProbeLock(source_, 0, F_WRLCK), 0) << "the source stayed held";
}

// Each chunk's bytes of the destination are locked, exactly, while they are
// moved and unlocked after, whether the system copies them or, where it
// refuses (another file system, an old kernel), they are read and written.
TEST_F(CopyFileTest, EachChunkIsLockedWhileItIsMovedWithOrWithoutTheSystemsCopy) {
  const std::vector<uint8_t> bytes = MakeSource(2 * kCopyChunk + 5);
  struct Case {
    const char* what;
    bool refused;
  } cases[] = {{"copied by the system", false}, {"refused: read and written", true}};
  for (const Case& c : cases) {
    MakeOldDestination();
    platform_.copyFault =
        c.refused ? test::Fault::Always(Status::Unsupported("injected: refused"))
                  : test::Fault();
    platform_.log.clear();
    platform_.logging = true;
    EXPECT_TRUE(CopyFileKeepingTime(source_.c_str(), destination_.c_str())) << c.what;
    platform_.logging = false;
    EXPECT_TRUE(test::ReadFileBytes(destination_) == bytes) << c.what;
    EXPECT_EQ(ModTime(destination_), kSourceTime) << c.what;
    // The system is asked once; after a refusal the copier does not ask again.
    EXPECT_EQ(platform_.copyFault.fired, c.refused ? 1 : 0) << c.what;
    std::vector<std::string> seen, expected;
    for (const test::FileEvent& e : platform_.EventsOn("/copy.dat")) {
      const char* kinds[] = {"lock", "unlock", "read", "write"};
      seen.push_back(std::string(kinds[e.kind]) + " " + std::to_string(e.offset) + " " +
                     std::to_string(e.length));
    }
    for (int64_t at : {int64_t(0), int64_t(kCopyChunk), int64_t(2 * kCopyChunk)}) {
      const std::string range =
          std::to_string(at) + " " +
          std::to_string(at == 2 * int64_t(kCopyChunk) ? 5 : kCopyChunk);
      for (const char* kind : {"lock ", "write ", "unlock "}) {
        expected.push_back(kind + range);
      }
    }
    EXPECT_EQ(seen, expected) << c.what;
  }
  EXPECT_EQ(FirstOpenStream(), nullptr);
}

// A copy from one file system to another, which the system's copy refuses:
// the platform says so, and the copier reads and writes instead.
TEST_F(CopyFileTest, CopiesAcrossFileSystems) {
  const std::string shm = "/dev/shm";
  struct stat there, here;
  if (::stat(shm.c_str(), &there) != 0 || ::stat(dir_.path().c_str(), &here) != 0 ||
      there.st_dev == here.st_dev) {
    GTEST_SKIP() << "no " << shm << " on another file system than " << dir_.path();
  }
  const std::string source = shm + "/kovra-copy-test-" + std::to_string(::getpid());
  std::vector<uint8_t> bytes(kCopyChunk + 77);
  std::mt19937 random{3};
  for (uint8_t& b : bytes) b = uint8_t(random());
  test::WriteFileBytes(source, bytes);
  SetModTime(source, kSourceTime);
  {
    Stream* in = ShareOpen(source.c_str(), "rb", ShareMode::kDenyWrite);
    Stream* out = ShareOpen(destination_.c_str(), "wb", ShareMode::kDenyWrite);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    size_t done = 0;
    // Unwrapped by the test platform, the files meet the system's copy.
    const Status s = in->File().CopyTo(out->File(), 0, 0, 10, &done);
    EXPECT_TRUE(s.IsUnsupported() || (s.ok() && done == 10)) << s.message();
    CloseStream(in);
    CloseStream(out);
  }
  EXPECT_TRUE(CopyFileKeepingTime(source.c_str(), destination_.c_str()));
  EXPECT_TRUE(test::ReadFileBytes(destination_) == bytes);
  EXPECT_EQ(ModTime(destination_), kSourceTime);
  ::unlink(source.c_str());
}

TEST_F(CopyFileTest, SourceOfTwoGigabytesOrMoreIsCopiedWhole) {
  const int64_t size = (int64_t(1) << 31) + 7;
  int64_t written = 0;
  bool inOrder = true;
  platform_.openInstead = [&](const std::string& path) -> std::unique_ptr<PlatformFile> {
    if (path == "big.src") return std::make_unique<VirtualFile>(size, nullptr, &inOrder);
    if (path == "big.dst") return std::make_unique<VirtualFile>(0, &written, &inOrder);
    return nullptr;
  };
  VirtualFile::timeSet_ = {};
  EXPECT_TRUE(CopyFileKeepingTime("big.src", "big.dst"));
  EXPECT_EQ(written, size);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(VirtualFile::timeSet_, kSourceTime);
}


// By directory and name, as the backup copies: holes stay holes, the time
// is the source's, no set-id bit is kept, the source is held against
// writers and the new copy is not locked at all, with or without the
// system's copy.
TEST_F(CopyFileTest, ByDirectoryANewCopyKeepsHolesAndTimeButNoSetIdBit) {
  std::vector<uint8_t> bytes(3 * kCopyChunk, 0);
  std::fill(bytes.begin(), bytes.begin() + 10, 'a');
  std::fill(bytes.end() - 10, bytes.end(), 'z');
  {
    const int fd = ::open(source_.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 10, 0), 10);
    ASSERT_EQ(::pwrite(fd, bytes.data() + bytes.size() - 10, 10, off_t(bytes.size()) - 10), 10);
    ::close(fd);
  }
  ::chmod(source_.c_str(), 06754);
  SetModTime(source_, kSourceTime);
  std::unique_ptr<Platform::Directory> dir;
  ASSERT_TRUE(CurrentPlatform().OpenDirectory(dir_.path(), &dir).ok());
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "read and written" : "copied by the system");
    std::filesystem::remove(destination_);
    platform_.copyFault =
        refused ? test::Fault::Always(Status::Unsupported("injected")) : test::Fault();
    std::vector<int> writeProbes;
    platform_.onWrite = [&](const std::string&, int64_t, size_t) {
      writeProbes.push_back(ProbeLock(source_, 0, F_WRLCK));
    };
    platform_.logging = true;
    platform_.log.clear();
    CopyOptions options;
    CopyReport report;
    const Status s = CopyFileAt(*dir, "source.dat", *dir, "copy.dat", options, &report);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(report.bytes, int64_t(bytes.size()));
    EXPECT_TRUE(test::ReadFileBytes(destination_) == bytes);
    EXPECT_EQ(ModTime(destination_), kSourceTime);
    struct stat st;
    ASSERT_EQ(::stat(destination_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0754u);
    EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(kCopyChunk));
    ASSERT_FALSE(writeProbes.empty());
    EXPECT_EQ(std::count(writeProbes.begin(), writeProbes.end(), 1), int(writeProbes.size()));
    for (const test::FileEvent& e : platform_.EventsOn("copy.dat")) {
      EXPECT_NE(e.kind, test::FileEvent::kLock);
    }
  }
}

TEST_F(CopyFileTest, ByDirectoryAFailedCopyLeavesNothingOfItsOwn) {
  MakeSource(2 * kCopyChunk);
  std::unique_ptr<Platform::Directory> dir;
  ASSERT_TRUE(CurrentPlatform().OpenDirectory(dir_.path(), &dir).ok());
  CopyReport report;
  // The disk full at the second chunk: no half copy is left.
  platform_.writeFault = test::Fault::Always(Status::NoSpace("injected: disk full"), 2);
  Status s = CopyFileAt(*dir, "source.dat", *dir, "copy.dat", {}, &report);
  EXPECT_TRUE(s.IsNoSpace()) << s.message();
  EXPECT_FALSE(test::PathExists(destination_));
  platform_.writeFault = test::Fault();
  // A name that is there already is never replaced.
  const std::vector<uint8_t> old = MakeOldDestination();
  s = CopyFileAt(*dir, "source.dat", *dir, "copy.dat", {}, &report);
  EXPECT_TRUE(s.IsInvalid()) << s.message();
  EXPECT_TRUE(test::ReadFileBytes(destination_) == old);
  // Nothing but a regular file is copied; a link only when asked.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  s = CopyFileAt(*dir, "fifo", *dir, "fifo.copy", {}, &report);
  EXPECT_TRUE(s.IsInvalid()) << s.message();
  EXPECT_EQ(report.source.kind, Platform::EntryKind::kFifo);
  std::filesystem::create_symlink(source_, dir_ / "link");
  EXPECT_TRUE(CopyFileAt(*dir, "link", *dir, "link.copy", {}, &report).IsInvalid());
  CopyOptions follow;
  follow.followLink = true;
  EXPECT_TRUE(CopyFileAt(*dir, "link", *dir, "link.copy", follow, &report).ok());
  EXPECT_FALSE(test::PathExists(dir_ / "fifo.copy"));
}
}  // namespace
}  // namespace kovra
