// The platform's open of an existing file for rewriting in place, through
// its directory: nothing made, no link followed, nothing but a regular file
// kept open (a FIFO never waited on), and the file it opens locks as the
// library's files do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kovra/core/platform.h"
#include "kit/lock_holder.h"
#include "support.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh set of entries, one of every kind the open must tell apart, and reaches
// them by name relative to top_.
class PlatformUpdateAt : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    test::WriteFileBytes(dir_ / "FILE", {'a', 'b'});
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "FILE", dir_ / "LINK");
    // The target is never created, so an open that followed the link and created its target would
    // leave "nothing" behind, which the first test looks for.
    fs::create_symlink(dir_ / "nothing", dir_ / "DANGLING");
    // Nobody holds the other end, so a blocking open for writing alone would hang here instead of
    // failing.
    ASSERT_EQ(::mkfifo((dir_ / "PIPE").c_str(), 0600), 0);
    ASSERT_TRUE(CurrentPlatform().OpenDirectory(dir_.path(), &top_).ok());
  }
  std::unique_ptr<Platform::Directory> top_;
};

TEST_F(PlatformUpdateAt, OpensOnlyAnExistingRegularFileNeverThroughALink) {
  struct Case {
    const char* name;
    bool opens;
    // Kept apart from opens because a refused link or FIFO must fail with some status other than
    // not-found.
    bool notFound;
    // Compared only where notFound is false, so the value in the "missing" row is never checked.
    Platform::EntryKind seen;
  };
  const Case cases[] = {
      {"FILE", true, false, Platform::EntryKind::kRegular},
      {"LINK", false, false, Platform::EntryKind::kLink},
      {"DANGLING", false, false, Platform::EntryKind::kLink},
      {"PIPE", false, false, Platform::EntryKind::kFifo},
      {"missing", false, true, Platform::EntryKind::kUnknown},
  };
  for (const Case& c : cases) {
    // Declared afresh for each case, so a pointer left by "FILE" cannot pass for the result of a
    // later one.
    std::unique_ptr<PlatformFile> file;
    Platform::EntryInfo info;
    const Status s = CurrentPlatform().OpenFileForUpdateAt(*top_, c.name, &file, &info);
    EXPECT_EQ(s.ok(), c.opens) << c.name << ": " << s.message();
    EXPECT_EQ(s.IsNotFound(), c.notFound) << c.name << ": " << s.message();
    if (!c.notFound) {
      EXPECT_EQ(info.kind, c.seen) << c.name;
    }
    EXPECT_EQ(file != nullptr, c.opens) << c.name;
  }
  std::unique_ptr<PlatformFile> file;
  Platform::EntryInfo info;
  EXPECT_FALSE(CurrentPlatform().OpenFileForUpdateAt(*top_, "sub", &file, &info).ok());
  EXPECT_FALSE(CurrentPlatform().OpenFileForUpdateAt(*top_, "sub/x", &file, &info).ok());
  EXPECT_FALSE(test::PathExists(dir_ / "missing"));
  EXPECT_FALSE(test::PathExists(dir_ / "nothing"));
}

TEST_F(PlatformUpdateAt, TheFileIsWrittenInPlaceAndItsLocksKeepOthersOut) {
  std::unique_ptr<PlatformFile> file;
  Platform::EntryInfo info;
  ASSERT_TRUE(CurrentPlatform().OpenFileForUpdateAt(*top_, "FILE", &file, &info).ok());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "FILE").c_str(), &st), 0);
  EXPECT_EQ(info.id, (FileId{st.st_dev, st.st_ino}));
  size_t done = 0;
  // Offset 1 replaces 'b' and extends the file by one byte; the surviving 'a' shows that opening
  // did not truncate it.
  ASSERT_TRUE(file->WriteAt(1, "XY", 2, &done).ok());
  EXPECT_EQ(test::ReadFileBytes(dir_ / "FILE"), std::vector<uint8_t>({'a', 'X', 'Y'}));
  // The range covers bytes 0 and 1, so the probe of byte 1 meets the lock and byte 2 is the first
  // one free.
  ASSERT_EQ(file->TryLock(0, 2, LockMode::kExclusive), LockOutcome::kLocked);
  EXPECT_EQ(test::ProbeLock(dir_ / "FILE", 1), 1);
  EXPECT_EQ(test::ProbeLock(dir_ / "FILE", 2), 0);
  // The file stays open, so the probe below sees the effect of Unlock and not of a close.
  file->Unlock(0, 2);
  EXPECT_EQ(test::ProbeLock(dir_ / "FILE", 1), 0);
}

}  // namespace
}  // namespace kovra
