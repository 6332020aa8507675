// The platform's tree calls: entries reached by the name listed, through
// the directory that listed it; a link followed only when asked; nothing
// but a regular file kept open, and a FIFO or device never waited on;
// creates that never replace or follow anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovra/core/platform.h"
#include "support.h"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using Directory = Platform::Directory;
using EntryKind = Platform::EntryKind;

// Fixture giving the tests the same seven entries under dir_: a regular file, a directory, a FIFO
// and four links, with top_ held open on the directory that lists them. The tests mostly name
// entries relative to top_ and use dir_ to check the result from outside.
class PlatformTree : public test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // FILE holds two bytes and mode 04750, both checked by later tests. The chmod comes after the
    // write because writing can clear the set-user-ID bit, and because chmod, unlike a create, is
    // not subject to the umask.
    test::WriteFileBytes(dir_ / "FILE", {'a', 'b'});
    ::chmod((dir_ / "FILE").c_str(), 04750);
    fs::create_directory(dir_ / "sub");
    // The four links differ in what lies at the far end: a regular file, a directory, a character
    // device, and nothing.
    fs::create_symlink(dir_ / "FILE", dir_ / "LINK");
    fs::create_symlink(dir_ / "sub", dir_ / "DIRLINK");
    fs::create_symlink("/dev/null", dir_ / "NULL");
    fs::create_symlink(dir_ / "nothing", dir_ / "DANGLING");
    ASSERT_EQ(::mkfifo((dir_ / "PIPE").c_str(), 0600), 0);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference top_
    // unchecked.
    ASSERT_TRUE(platform().OpenDirectory(dir_.path(), &top_).ok());
  }
  static Platform& platform() { return CurrentPlatform(); }
  std::unique_ptr<Directory> top_;
};

TEST_F(PlatformTree, ListsEveryEntryWithItsKind) {
  std::vector<Platform::DirEntry> entries;
  ASSERT_TRUE(platform().ListDirectory(*top_, &entries).ok());
  std::vector<std::string> names;
  for (const Platform::DirEntry& e : entries) {
    names.push_back(e.name);
    EntryKind kind = e.kind;
    // A listing may leave the kind unknown, as some file systems do not record it there. The entry
    // is then looked at by name, with follow false so that a link still counts as a link.
    if (kind == EntryKind::kUnknown) {
      Platform::EntryInfo info;
      ASSERT_TRUE(platform().StatAt(*top_, e.name, false, &info).ok());
      kind = info.kind;
    }
    // Names other than these three are expected to be links; a stray entry would be caught by the
    // comparison of names below.
    const EntryKind want = e.name == "FILE"   ? EntryKind::kRegular
                           : e.name == "sub"  ? EntryKind::kDirectory
                           : e.name == "PIPE" ? EntryKind::kFifo
                                              : EntryKind::kLink;
    EXPECT_EQ(kind, want) << e.name;
  }
  // Directory order is unspecified, so the names are sorted. Byte order puts capitals first, hence
  // "sub" last. The exact match also shows that "." and ".." are not reported.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>(
                       {"DANGLING", "DIRLINK", "FILE", "LINK", "NULL", "PIPE", "sub"}));
  // Listing again starts from the beginning.
  ASSERT_TRUE(platform().ListDirectory(*top_, &entries).ok());
  // The vector is passed in still full: a call that appended would give 14 entries, and one that
  // resumed at the end of the directory would add none.
  EXPECT_EQ(entries.size(), names.size());
}

TEST_F(PlatformTree, OpensOnlyRegularFilesAndFollowsALinkOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool follow;
    bool opens;
    EntryKind seen;
  };
  // The same name appears with and without follow where the answer changes: LINK is refused as a
  // link, yet opens as FILE when followed. Following NULL or DIRLINK gets past the link but is
  // still refused for what it leads to.
  const Case cases[] = {
      {"FILE", false, true, EntryKind::kRegular},
      {"LINK", false, false, EntryKind::kLink},
      {"LINK", true, true, EntryKind::kRegular},
      {"PIPE", false, false, EntryKind::kFifo},  // no writer: a blocking open would hang
      {"PIPE", true, false, EntryKind::kFifo},
      {"NULL", true, false, EntryKind::kCharDevice},
      {"DIRLINK", true, false, EntryKind::kDirectory},
      {"sub", false, false, EntryKind::kDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    std::unique_ptr<PlatformFile> file;
    Platform::EntryInfo info;
    const Status s = platform().OpenFileAt(*top_, c.name, c.follow, &file, &info);
    EXPECT_EQ(s.ok(), c.opens) << s.message();
    EXPECT_EQ(file != nullptr, c.opens);
    // The kind is filled in even when the open is refused, so a caller can tell what it met.
    EXPECT_EQ(info.kind, c.seen);
    if (!c.opens) {
      EXPECT_TRUE(s.IsInvalid()) << s.message();
    }
  }
  std::unique_ptr<PlatformFile> file;
  Platform::EntryInfo info;
  ASSERT_TRUE(platform().OpenFileAt(*top_, "FILE", false, &file, &info).ok());
  // The mode carries the permission and set-ID bits without the file type: 04750, not 0104750.
  EXPECT_EQ(info.mode, 04750u);
  EXPECT_EQ(info.size, 2);
  char bytes[2] = {};
  size_t got = 0;
  ASSERT_TRUE(file->ReadAt(0, bytes, 2, &got).ok());
  EXPECT_EQ(std::string(bytes, got), "ab");
  EXPECT_TRUE(platform().OpenFileAt(*top_, "DANGLING", true, &file, &info).IsNotFound());
  // No entry "a" exists, yet the answer is Invalid rather than NotFound: a name with a slash is
  // refused as a name.
  EXPECT_TRUE(platform().OpenFileAt(*top_, "a/b", false, &file, &info).IsInvalid());
}

TEST_F(PlatformTree, DirectoriesAreNeverReachedThroughALinkOrAsSomethingElse) {
  std::unique_ptr<Directory> dir;
  EXPECT_TRUE(platform().OpenDirectoryAt(*top_, "sub", &dir).ok());
  EXPECT_EQ(dir->HostPath(), dir_ / "sub");
  // DIRLINK is refused although its target is a directory.
  for (const char* name : {"DIRLINK", "FILE", "PIPE"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(platform().OpenDirectoryAt(*top_, name, &dir).IsInvalid());
  }
  // By host path a link on the way is followed, but a FIFO is only looked at.
  EXPECT_TRUE(platform().OpenDirectory(dir_ / "DIRLINK", &dir).ok());
  EXPECT_TRUE(platform().OpenDirectory(dir_ / "PIPE", &dir).IsInvalid());
  // ".." climbs; its identity is the parent's.
  std::unique_ptr<Directory> sub, up;
  ASSERT_TRUE(platform().OpenDirectoryAt(*top_, "sub", &sub).ok());
  ASSERT_TRUE(platform().OpenDirectoryAt(*sub, "..", &up).ok());
  Platform::EntryInfo a, b;
  ASSERT_TRUE(platform().StatDirectory(*up, &a).ok());
  ASSERT_TRUE(platform().StatDirectory(*top_, &b).ok());
  // Identities are compared because two handles on one directory may have been reached by
  // different paths.
  EXPECT_EQ(a.id, b.id);
}

TEST_F(PlatformTree, CreatesOnlyWhatIsNotThereAndNeverThroughALink) {
  std::unique_ptr<PlatformFile> file;
  ASSERT_TRUE(platform().CreateFileAt(*top_, "NEW", 0600, &file).ok());
  size_t done = 0;
  ASSERT_TRUE(file->WriteAt(0, "xyz", 3, &done).ok());
  // The file was created with 0600, so the 0640 seen below can come only from this call on the
  // open file.
  ASSERT_TRUE(platform().SetFileMode(*file, 0640).ok());
  ASSERT_TRUE(platform().SyncFile(*file).ok());
  file.reset();
  EXPECT_EQ(test::ReadFileBytes(dir_ / "NEW"), std::vector<uint8_t>({'x', 'y', 'z'}));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "NEW").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_TRUE(platform().CreateFileAt(*top_, "NEW", 0600, &file).IsInvalid());
  // A plain creating open would follow the link and make its target, so the test also checks that
  // "nothing" is still absent.
  EXPECT_TRUE(platform().CreateFileAt(*top_, "DANGLING", 0600, &file).IsInvalid());
  EXPECT_FALSE(test::PathExists(dir_ / "nothing"));
  EXPECT_TRUE(platform().MakeDirectoryAt(*top_, "sub", 0700).IsInvalid());
  EXPECT_TRUE(platform().MakeDirectoryAt(*top_, "made", 0700).ok());

  // Unlike the creates, a rename replaces an existing name: FILE goes from the two bytes of SetUp
  // to the three of "xyz".
  ASSERT_TRUE(platform().RenameAt(*top_, "NEW", "FILE").ok());
  EXPECT_EQ(test::ReadFileBytes(dir_ / "FILE").size(), 3u);
  ASSERT_TRUE(platform().RemoveAt(*top_, "FILE").ok());
  EXPECT_TRUE(platform().RemoveAt(*top_, "FILE").IsNotFound());
}

TEST_F(PlatformTree, TellsWhereASparseFileHoldsData) {
  const int fd = ::open((dir_ / "SPARSE").c_str(), O_WRONLY | O_CREAT, 0600);
  // One byte at offset 4 << 20 (4194304) leaves all before it unwritten and makes the file 4194305
  // bytes long.
  ASSERT_EQ(::pwrite(fd, "x", 1, 4 << 20), 1);
  ::close(fd);
  std::unique_ptr<PlatformFile> file;
  Platform::EntryInfo info;
  ASSERT_TRUE(platform().OpenFileAt(*top_, "SPARSE", false, &file, &info).ok());
  int64_t data = -1, hole = -1;
  // The flag picks what is sought from the offset on: false for data, true for a hole.
  const Status s = platform().SeekData(*file, 0, false, &data);
  if (s.IsUnsupported()) GTEST_SKIP() << "this file system cannot tell its holes";
  ASSERT_TRUE(s.ok()) << s.message();
  // Data is reported in the file system's own units, so its start may lie before the written byte;
  // only the bounds are fixed.
  EXPECT_GT(data, 0);
  EXPECT_LE(data, 4 << 20);
  ASSERT_TRUE(platform().SeekData(*file, data, true, &hole).ok());
  // The end of the file counts as a hole, so the one after the data starts at 4194305. From there
  // no data is left, which is EndOfFile.
  EXPECT_EQ(hole, (4 << 20) + 1);
  EXPECT_TRUE(platform().SeekData(*file, hole, false, &data).IsEndOfFile());
}

TEST_F(PlatformTree, AReachPathLeadsToTheDirectoryWhateverBecomesOfItsName) {
  std::unique_ptr<Directory> sub;
  ASSERT_TRUE(platform().OpenDirectoryAt(*top_, "sub", &sub).ok());
  fs::rename(dir_ / "sub", dir_ / "moved");
  // IN is written after the rename, so a reach path built from the old name "sub" would not find
  // it.
  test::WriteFileBytes(dir_ / "moved/IN", {1});
  std::string reach;
  ASSERT_TRUE(platform().ReachPath(*sub, &reach).ok());
  EXPECT_TRUE(test::PathExists(reach + "/IN"));
}

// By host path, as the tools look at what an operator typed: a link is
// looked at itself unless followed, a FIFO only looked at, and what cannot
// be followed says why.
TEST_F(PlatformTree, AHostPathIsLookedAtWithoutOpeningIt) {
  // The link names itself, so following it never ends; the system gives up and the case below
  // expects kInvalid.
  fs::create_symlink("LOOP", dir_ / "LOOP");
  struct Case {
    const char* name;
    bool follow;
    EntryKind kind;  // kUnknown: fails
    // Cases that succeed leave this at kOk, which lets one comparison of codes serve both
    // outcomes.
    StatusCode fails = StatusCode::kOk;
  };
  const Case cases[] = {
      {"FILE", false, EntryKind::kRegular},
      {"LINK", false, EntryKind::kLink},
      {"LINK", true, EntryKind::kRegular},
      {"DIRLINK", true, EntryKind::kDirectory},
      {"PIPE", true, EntryKind::kFifo},
      {"DANGLING", false, EntryKind::kLink},
      {"DANGLING", true, EntryKind::kUnknown, StatusCode::kNotFound},
      {"LOOP", true, EntryKind::kUnknown, StatusCode::kInvalid},
      {"FILE/x", true, EntryKind::kUnknown, StatusCode::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
    Platform::EntryInfo info;
    const Status s = platform().StatPath(dir_ / c.name, c.follow, &info);
    EXPECT_EQ(s.code(), c.fails) << s.message();
    if (s.ok()) {
      EXPECT_EQ(info.kind, c.kind);
    }
  }
  Platform::EntryInfo byPath, byName;
  ASSERT_TRUE(platform().StatPath(dir_ / "FILE", false, &byPath).ok());
  ASSERT_TRUE(platform().StatAt(*top_, "FILE", false, &byName).ok());
  EXPECT_EQ(byPath.id, byName.id);
  EXPECT_EQ(byPath.mode, 04750u);
  // An empty path is NotFound, not the current directory.
  EXPECT_TRUE(platform().StatPath("", true, &byPath).IsNotFound());
}

TEST_F(PlatformTree, RemovesOnlyAnEmptyDirectoryAndNeverThroughALink) {
  test::WriteFileBytes(dir_ / "sub/IN", {1});
  EXPECT_FALSE(platform().RemoveDirectoryAt(*top_, "sub").ok());
  EXPECT_TRUE(test::PathExists(dir_ / "sub/IN"));
  for (const char* name : {"DIRLINK", "FILE"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(platform().RemoveDirectoryAt(*top_, name).ok());
    // symlink_status looks at the entry itself, so for DIRLINK this shows that the link survived,
    // not merely its target.
    EXPECT_TRUE(fs::symlink_status(dir_ / name).type() != fs::file_type::not_found);
  }
  fs::remove(dir_ / "sub/IN");
  EXPECT_TRUE(platform().RemoveDirectoryAt(*top_, "sub").ok());
  EXPECT_FALSE(test::PathExists(dir_ / "sub"));
  EXPECT_TRUE(platform().RemoveDirectoryAt(*top_, "sub").IsNotFound());
}

}  // namespace
}  // namespace kovra
